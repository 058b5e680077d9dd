/* The agent's limits, in one place: how many libraries may be tracked,
 * how deep a tagged call chain goes, and how many loaded objects the agent
 * keeps a record of. */
#ifndef VORLAP_AGENT_LIMITS_H
#define VORLAP_AGENT_LIMITS_H

/* At most this many `track=` entries and tracked objects: one set of
 * functions each. */
#define VORLAP_IMPORTS_MAX_TRACKED 64

/* The deepest call chain a tag names. */
#define VORLAP_IMPORTS_MAX_FRAMES 4

/* Records of loaded objects that are not tracked; one beyond is treated
 * at every scan but never walked. */
#define VORLAP_OBJECTS_MAX_OTHER 1024

#endif
