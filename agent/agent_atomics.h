/* The agent's spelling of atomic accesses and thread-local state. Every
 * site names its order, so a reader sees what it pairs with. */
#ifndef VORLAP_AGENT_ATOMICS_H
#define VORLAP_AGENT_ATOMICS_H

/* Thread-local state the agent reaches without a call: the agent is loaded
 * at start-up, so the initial-exec model always has room. */
#define THREAD_STATE __thread __attribute__((tls_model("initial-exec")))

#define LOAD_RELAXED(field) __atomic_load_n(&(field), __ATOMIC_RELAXED)
#define LOAD_ACQUIRE(field) __atomic_load_n(&(field), __ATOMIC_ACQUIRE)
#define STORE_RELAXED(field, value) __atomic_store_n(&(field), (value), __ATOMIC_RELAXED)
#define STORE_RELEASE(field, value) __atomic_store_n(&(field), (value), __ATOMIC_RELEASE)

#endif
