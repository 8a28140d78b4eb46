/*
 * The lever hand-over between the thread that dispatches SimBus records and
 * the panel thread.
 *
 * Mirrors gauge/lever_state.h (BasicLeverState::Store, one release store of
 * kPendingBit | raw; BasicLeverState::Claim, one fetch_and(~kPendingBit)),
 * gauge/axis_interception.cpp (OnSimBusRecord: a burst of event records
 * ends in a burst of Store on one lever) and gauge/lever_publication.cpp
 * (PublishPending: Claim, then the panel's SetVariable with the value).
 *
 * The 64-bit word is the pair (pending, raw); an atomic block is one atomic
 * operation on it. Each Store writes a value never stored before, so that
 * a value published twice, or one lost, can be told apart.
 *
 * Properties:
 *  - never twice: no value reaches SetVariable twice (assertion);
 *  - the last value of a burst is published by the first claim that starts
 *    after the burst (assertion), and eventually (ltl last_published).
 *
 * Planted faults (spin -DPLANT_...), each must make verification fail:
 *  PLANT_CLAIM_LOAD_STORE  Claim as a load, then a separate store of the
 *                          word without its pending bit: a Store between
 *                          the two is lost.
 *  PLANT_SPLIT_STORE       Store as two writes (raw, then the flag): a claim
 *                          between them publishes the new value under the
 *                          old flag, and the new flag publishes it again.
 */

#define BURSTS 3
#define STORES_PER_BURST 3
#define VALUES (BURSTS * STORES_PER_BURST + 1)

/* The lever's one word. */
bit pending = 0;
byte raw = 0;

/* Ghosts. */
bit published[VALUES];
byte last_stored = 0;
byte quiet = 0;    /* the burst that is over while the dispatch thread waits */
byte claimed = 0;  /* the last burst a claim started after */
bit dispatch_done = 0;

#define last_out (published[last_stored])
#define last_of(burst) ((burst) * STORES_PER_BURST)

inline store(v) {
#ifdef PLANT_SPLIT_STORE
  raw = v;
  pending = 1
#else
  d_step { raw = v; pending = 1 }
#endif
}

inline claim(got, v) {
#ifdef PLANT_CLAIM_LOAD_STORE
  d_step { got = pending; v = raw };
  d_step { pending = 0; raw = v }
#else
  d_step { got = pending; v = raw; pending = 0 }
#endif
}

active proctype Dispatch() {
  byte b = 0;
  byte s;
  byte v = 0;
  do
  :: b < BURSTS ->
     s = 0;
     do
     :: s < STORES_PER_BURST ->
        v++;
        last_stored = v;
        store(v);
        s++
     :: else -> break
     od;
     quiet = b + 1;
     /* Between bursts the panel runs a frame at least. */
     claimed == b + 1;
     quiet = 0;
     b++
  :: else -> break
  od;
  dispatch_done = 1
}

active proctype Panel() {
  byte after;
  bit got;
  byte v;
  do
  :: after = quiet;
     claim(got, v);
     if
     :: got ->
        assert(!published[v]);  /* never published twice */
        published[v] = 1
     :: else -> skip
     fi;
     if
     :: after != 0 ->
        /* the first claim after the burst has its last value out */
        assert(published[last_of(after)]);
        claimed = after
     :: else -> skip
     fi
  :: dispatch_done -> break
  od
}

ltl last_published { [] ((quiet != 0) -> <> last_out) }
