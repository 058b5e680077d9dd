/* Found only through its opener's runpath. */
int neighbour_answer(void) { return 42; }
