// Draws the page from the data that vorlap-report put beside it: the
// ledger of every dump, a flame graph of the last dump's stacks, and live
// bytes per category across the dumps. Every text from a dump goes in
// through textContent, never as markup.
(function () {
  "use strict";
  const data = JSON.parse(document.getElementById("vorlap-data").textContent);
  const dumps = data.dumps;
  const exact = d3.format(",");
  const orDash = (v) => (v === null || v === undefined || v < 0 ? "-" : exact(v));

  function describe(d) {
    return "pid " + d.pid + " dump " + d.sequence + " at " + d.time;
  }

  function summary() {
    const last = dumps[dumps.length - 1];
    let text = dumps.length === 1 ? "One dump: " + describe(last) : dumps.length + " dumps, the last " + describe(last);
    text += "; " + last.jvm + "; options " + last.options;
    document.getElementById("summary").textContent = text;
  }

  function ledger() {
    const table = d3.select("#ledger");
    const columns = ["dump", "time", "uptime (s)", "tracked bytes", "tracked blocks", "glibc's heap in use",
                     "not tracked", "glibc's heap free", "RSS"];
    table.append("thead").append("tr").selectAll("th").data(columns).join("th").text((c) => c);
    const rows = dumps.map((d) => [
      d.pid + "/" + d.sequence, d.time, d.uptime_seconds.toFixed(3), exact(d.tracked_bytes), exact(d.tracked_blocks),
      orDash(d.glibc_in_use_bytes),
      d.glibc_in_use_bytes >= 0 ? exact(d.glibc_in_use_bytes - d.tracked_bytes) : "-",
      orDash(d.glibc_free_bytes), orDash(d.rss_bytes)]);
    table.append("tbody").selectAll("tr").data(rows).join("tr")
        .selectAll("td").data((r) => r).join("td").text((v) => v);
  }

  // The stacks as the flame graph's tree: each node's value is the sum of
  // the stacks through it.
  function treeOf(valueIndex) {
    const root = {name: "all", value: 0, children: []};
    for (const stack of data.stacks) {
      const v = stack.values[valueIndex];
      if (v <= 0) continue;
      root.value += v;
      let node = root;
      for (const frame of stack.frames) {
        let child = node.children.find((c) => c.name === frame);
        if (!child) {
          child = {name: frame, value: 0, children: []};
          node.children.push(child);
        }
        child.value += v;
        node = child;
      }
    }
    return root;
  }

  const valueNames = ["bytes", "blocks", "bytes requested", "requests"];
  let chart = null;
  function flameGraph(valueIndex) {
    const place = document.getElementById("flame");
    place.textContent = "";
    const tree = treeOf(valueIndex);
    if (tree.value === 0) {
      place.textContent = "No stack of the last dump has a " + valueNames[valueIndex] + " figure above zero.";
      chart = null;
      return;
    }
    chart = flamegraph.default()
        .width(Math.max(600, place.clientWidth))
        .cellHeight(18)
        .transitionDuration(0)
        .minFrameSize(1)
        .sort(true)
        .tooltip(false)
        .inverted(false)
        .setDetailsElement(document.getElementById("flame-details"))
        .setLabelHandler((d) => d.data.name + ": " + exact(d.value) + " " + valueNames[valueIndex] + " (" +
                                (100 * d.value / tree.value).toFixed(2) + "%)");
    d3.select(place).datum(tree).call(chart);
  }

  function timeline() {
    const place = d3.select("#timeline");
    const categories = data.categories;
    if (categories.length === 0) {
      place.text("No category in these dumps.");
      return;
    }
    const width = 900, height = 300, margin = {top: 10, right: 20, bottom: 40, left: 90};
    const svg = place.append("svg").attr("width", width + margin.left + margin.right)
                     .attr("height", height + margin.top + margin.bottom);
    const plot = svg.append("g").attr("transform", "translate(" + margin.left + "," + margin.top + ")");
    const along = dumps.map((d) => d.x);
    const [first, last] = d3.extent(along);
    // Dumps at one time still get an axis either side.
    const x = d3.scaleLinear().domain(first === last ? [first - 1, last + 1] : [first, last]).range([0, width]);
    const top = d3.max(categories, (c) => d3.max(c.live_bytes)) || 1;
    const y = d3.scaleLinear().domain([0, top]).nice().range([height, 0]);
    const ticks = d3.axisBottom(x);
    if (data.x_label.startsWith("dumps")) {
      ticks.tickFormat(d3.format("d"));
      if (dumps.length <= 20) ticks.tickValues(along);
    }
    plot.append("g").attr("class", "axis").attr("transform", "translate(0," + height + ")").call(ticks);
    plot.append("g").attr("class", "axis").call(d3.axisLeft(y).tickFormat(d3.format("~s")));
    svg.append("text").attr("x", margin.left + width / 2).attr("y", height + margin.top + 35)
       .attr("text-anchor", "middle").attr("font-size", 12).text(data.x_label);
    const colour = d3.scaleOrdinal(d3.schemeTableau10);
    const line = d3.line().x((p) => x(p[0])).y((p) => y(p[1]));
    categories.forEach((c) => {
      const points = c.live_bytes.map((b, i) => [along[i], b]);
      const series = plot.append("g").attr("class", "series").attr("data-category", c.number);
      series.append("path").attr("fill", "none").attr("stroke", colour(c.number)).attr("stroke-width", 2)
            .attr("d", line(points));
      series.selectAll("circle").data(points).join("circle")
            .attr("cx", (p) => x(p[0])).attr("cy", (p) => y(p[1])).attr("r", 3).attr("fill", colour(c.number))
            .attr("data-category", c.number).attr("data-bytes", (p) => p[1])
            .append("title").text((p, i) => c.label + ": " + exact(p[1]) + " bytes live at dump " + dumps[i].sequence);
    });
    const legend = place.append("div").attr("class", "legend");
    categories.forEach((c) => {
      const item = legend.append("div");
      item.append("span").style("color", colour(c.number)).text("\u25a0 ");
      item.append("span").text(c.label);
    });
  }

  summary();
  ledger();
  flameGraph(0);
  document.getElementById("flame-value").addEventListener("change", (e) => flameGraph(Number(e.target.value)));
  document.getElementById("flame-reset").addEventListener("click", () => { if (chart) chart.resetZoom(); });
  timeline();
})();
