/*
 * Dispatch passes of one connection on two threads, and passes nested in a
 * procedure.
 *
 * Mirrors simbus/dispatch.cpp (DispatchQueued: the owner taken with a
 * compare-exchange as the outermost pass begins, a pass on another thread
 * meanwhile answering at once; one Exchange per pass; the records up to
 * where its own end handed out, a nested pass's first; GiveBack and the
 * owner let go as the outermost pass ends) and simbus/client_connection.h
 * (DispatchSide: Taken, Handed, Owner).
 *
 * Threads: the receive side queueing RECORDS records; the application,
 * whose procedure, at the first record of its first pass, may dispatch
 * again (nested) and may wait until the other thread's pass has returned
 * (a procedure that waits for another thread); the other thread (the
 * simulator's, pumping) with one pass at any moment. At the end a last pass
 * on a thread of its own (init) takes what is left.
 *
 * Properties:
 *  - DispatchSide is touched by one thread at a time, nested passes on it
 *    included (assertion as a pass begins to touch it);
 *  - no deadlock: every thread ends (spin's end states);
 *  - nothing is lost or handed out twice: the records go out one by one in
 *    order (Handed counts them) and the last pass finds every record
 *    handed, the owner let go.
 *
 * Planted faults (spin -DPLANT_...), each must make verification fail:
 *  PLANT_NO_OWNER          passes count their depth without an owner: a
 *                          pass on the other thread counts as nested and
 *                          hands out from the same state at once.
 *  PLANT_NESTED_LETS_GO    every pass lets go of the owner as it ends, the
 *                          nested one too: the other thread takes over
 *                          while the outer pass is still in its loop.
 *  PLANT_WAIT_FOR_OWNER    a pass on another thread waits for the owner
 *                          to let go: the owner's procedure, waiting for
 *                          that thread, never returns.
 */

#define RECORDS 3

byte queue_lock = 0;  /* the BlockQueue's lock: holder's _pid + 1 */
byte queued = 0;      /* records queued so far, numbered 1..queued */

/* DispatchSide */
byte taken = 0;       /* records taken from the queue */
byte handed = 0;      /* records handed out */
byte owner = 0;       /* the owning thread's _pid + 1; 0 for none */
#ifdef PLANT_NO_OWNER
byte depth = 0;
#endif

bit other_returned = 0;

/* Ghosts: which thread touches DispatchSide, and how many of its passes. */
byte side_pid = 0;
byte side_depth = 0;

inline lock(l) { atomic { l == 0 -> l = _pid + 1 } }
inline unlock(l) { d_step { assert(l == _pid + 1); l = 0 } }

/* Whether this pass may touch DispatchSide (m), and whether it is the
   outermost one on its thread (o). */
inline take_owner(o, m) {
#ifdef PLANT_NO_OWNER
  d_step { o = (depth == 0); depth++; m = 1 }
#else
  atomic {
    if
    :: owner == 0 -> owner = _pid + 1; o = 1; m = 1
    :: owner == _pid + 1 -> o = 0; m = 1
    :: else ->
#ifdef PLANT_WAIT_FOR_OWNER
       owner == 0 -> owner = _pid + 1; o = 1; m = 1
#else
       o = 0; m = 0
#endif
    fi
  }
#endif
}

inline let_go(o) {
#ifdef PLANT_NO_OWNER
  depth--
#elif defined(PLANT_NESTED_LETS_GO)
  owner = 0
#else
  if
  :: o -> assert(owner == _pid + 1); owner = 0
  :: else -> skip
  fi
#endif
}

inline enter_side() {
  d_step {
    assert(side_depth == 0 || side_pid == _pid);  /* one thread at a time */
    side_pid = _pid;
    side_depth++
  }
}

inline leave_side() { d_step { side_depth-- } }

/* A pass up to its loop: the records it hands out end at e. */
inline begin_pass(o, m, e) {
  take_owner(o, m);
  if
  :: m ->
     enter_side();
     lock(queue_lock);  /* Exchange: everything queued so far */
     d_step { assert(taken <= queued); taken = queued };
     unlock(queue_lock);
     e = taken
  :: else -> e = 0
  fi
}

/* One record handed out: the next in order, once. */
inline hand_out() {
  d_step { assert(handed < taken); handed++ }
}

inline end_pass(o, m) {
  if
  :: m ->
     if
     :: o -> lock(queue_lock); unlock(queue_lock)  /* GiveBack */
     :: else -> skip
     fi;
     leave_side();
     let_go(o)
  :: else -> skip
  fi
}

/* A pass whose procedure does nothing of note. */
inline plain_pass(o, m, e) {
  begin_pass(o, m, e);
  do
  :: handed < e -> hand_out()
  :: else -> break
  od;
  end_pass(o, m)
}

proctype Receiver() {
  byte i = 0;
  do
  :: i < RECORDS -> i++; lock(queue_lock); queued++; unlock(queue_lock)
  :: else -> break
  od
}

/* The application's thread: its first pass's procedure may wait for the
   other thread's pass and may dispatch again; then one more pass. */
proctype Application() {
  bit o, m, first = 1, io, im;
  byte e, ie;
  begin_pass(o, m, e);
  do
  :: handed < e ->
     hand_out();
     if
     :: first ->
        first = 0;
        if
        :: true -> other_returned  /* waits for the other thread */
        :: true
        fi;
        if
        :: true -> plain_pass(io, im, ie)  /* dispatches again */
        :: true
        fi
     :: else -> skip
     fi
  :: else -> break
  od;
  end_pass(o, m);
  plain_pass(o, m, e)
}

/* The other thread: one pass (SimBus_CallDispatch or the pump) at any time. */
proctype Other() {
  bit o, m;
  byte e;
  plain_pass(o, m, e);
  other_returned = 1
}

init {
  bit o, m;
  byte e;
  atomic {
    run Receiver();
    run Application();
    run Other()
  };
  _nr_pr == 1;
  /* Everyone done: a last pass takes what is left, and nothing is lost. */
  plain_pass(o, m, e);
  assert(handed == RECORDS && taken == RECORDS && owner == 0 && side_depth == 0)
}
