/*
 * A channel's lifetime: its reference count, its handle and its reads and
 * writes, against SimBus_Close and dispatch passes on other threads.
 *
 * Mirrors
 *  simbus/stream_channel.cpp  AddRef, TryAddRef, Release (ReleaseResources,
 *                             then the destructor), Close (under StateLock:
 *                             Closed, the handle swapped out and closed, the
 *                             unsent blocks dropped but the one being written)
 *  simbus/channel_io.cpp      StartReadLocked, StartRead, PostReceive,
 *                             OnReadDone, ReceiveLoop (kReadsInARow, then
 *                             QueueUserWorkItem), ResumeReceive,
 *                             StartWriteLocked, EnqueueSend, SendLoop,
 *                             OnIoComplete, CloseFor
 *  simbus/client_connection.cpp  Close (Notify on a broken link),
 *                             OnRecordsTaken, QueueHostRecord, ~ClientConnection
 *  simbus/dispatch.cpp        DispatchQueued (a reference of its own; the
 *                             procedure may close), PumpAllConnections
 *  simbus/session_close.cpp   CloseConnection: BeginClose, DropQueuedRecords,
 *                             UnlinkConnection, Close, Release
 *  simbus/client_globals.cpp  AcquireConnectionAfter / AcquireConnectionIf
 *                             (TryAddRef under the list lock)
 *  simbus/host_link.cpp       DeliverHostRecord
 *
 * Threads: the application (PostReceive at open, requests' flushes, its own
 * dispatch pass whose procedure may close, then SimBus_Close unless the
 * procedure did), a pool thread for read completions and for the work item
 * that carries on a long run of reads, a pool thread for write completions,
 * and the simulator's thread (list walks, each a pump pass or a host
 * record's delivery). The system lives in the pool threads and the starts:
 * it answers each start at once with Done, Pending or Failed, and completes
 * a pending read when bytes arrive, when the peer breaks the link or when
 * the handle is closed. Whether the handle skips the completion port on
 * success (sockets of a base provider do, pipes do not:
 * Transport::SkipsCompletionOnSuccess) is chosen at the start. A read done at
 * once in PostReceive goes on in the pool at once.
 *
 * Granularity: each atomic block is one step. A critical section that is
 * one step here takes its lock as the step's guard; the list lock's
 * sections are all one step, so it needs no variable. A step that only
 * reads the channel and is followed, on the same thread, by another step
 * that checks it is folded into that step.
 *
 * Each step that touches the channel runs USE, which asserts that a
 * reference is still held; a list walk only asserts that the memory is
 * still there (PEEK): the destructor unlinks under the list lock before the
 * memory goes, so a walker may meet a connection whose count is 0.
 *
 * Properties (assertions; the last ones in init, once every thread ended):
 *  - no use after free: no step touches the channel once the count is 0;
 *  - no read or write is started on a closed handle;
 *  - no record is cut from the bytes of a read started after Close, from a
 *    read's bytes twice, or while the system holds the buffer; the receive
 *    side has one owner at a time (rx_owner);
 *  - at most one read and one write outstanding;
 *  - when the last reference goes, nothing is outstanding;
 *  - no leak: at the end the count is 0 and the channel was freed once.
 *
 * Planted faults (spin -DPLANT_...), each must make verification fail:
 *  PLANT_DISPATCH_NO_REF        DispatchQueued without its own reference: a
 *                               procedure that closes can free the channel
 *                               under the loop.
 *  PLANT_READ_UNLOCKED          the next read started without StateLock: a
 *                               Close between the look at the state and the
 *                               start leaves a read on a closed handle.
 *  PLANT_DONE_NOT_DEFERRED      a read that finished at once on a handle
 *                               that does not skip the completion port is
 *                               handled inline, though its completion comes.
 *  PLANT_SECOND_WRITE           EnqueueSend starts a write whether or not
 *                               one is outstanding.
 *  PLANT_CLOSED_READ_KEEPS_REF  a read that comes back to a closed channel
 *                               does not give its reference back.
 */

#ifndef DATA_CHUNKS
#define DATA_CHUNKS 2     /* reads the server has bytes for */
#endif
#ifndef BUDGET
#define BUDGET 1          /* kReadsInARow */
#endif
#ifndef SENDS
#define SENDS 2           /* the application's flushes */
#endif
#ifndef WALKS
#define WALKS 1           /* the simulator's walks of the list */
#endif

/* IoStart::Outcome */
#define NOTSTARTED 0
#define PENDING 1
#define DONE 2
#define FAILED 3

/* What ReceiveLoop and SendLoop are handed. */
#define OK 0              /* bytes */
#define FAIL 1            /* failed at once, or a failing completion */

/* Owners of the receive side besides a thread (its _pid). */
#define NOBODY 0
#define SYSTEM 100        /* a read is outstanding */
#define WORK 101          /* a work item carries on the read */
#define APP_PID 1         /* the first process init runs */

/* ---- the channel ---- */
byte rc = 1;              /* refCount_: the owner's reference */
bit freed = 0;
byte frees = 0;
bit connected = 1;        /* state_ is Connected: Reset has run */
bit handle_open = 1;      /* handle_ is a live handle */
bit closing = 0;          /* ClientConnection's closing_ */
bit linked = 1;           /* in the module's list */
bit queued = 0;           /* records wait in the receive queue */
bit recv_out = 0;         /* recv_.Context.Outstanding */
bit send_out = 0;         /* send_.Context.Outstanding */
byte send_q = 0;          /* send_.Queue; its front is being written while send_out */
bit skip_mode;            /* skipCompletionOnSuccess_ */
byte state_lock = 0;      /* StateLock: the holder's _pid + 1 */

/* ---- the system ---- */
byte data_left = DATA_CHUNKS;
bit fail_left = 1;        /* one start may fail at once */
bit break_left = 1;       /* the peer may break the link once */
bit rd_sys = 0;           /* the system holds the read's OVERLAPPED and buffer */
bit rd_sys_ok = 0;        /* ... and its completion carries bytes read already */
bit wr_sys = 0;           /* the system holds the write's OVERLAPPED */
bit work_item = 0;        /* ResumeReceive queued */

/* ---- ghosts ---- */
byte rx_owner = APP_PID;  /* who owns the receive side: PostReceive's caller first */
bit rd_after_close = 0;   /* the current read started after Close */
bit rd_bytes = 0;         /* the current read brought bytes not cut yet */
bit app_closed = 0;       /* SimBus_Close has been called (once) */
bit app_done = 0;
bit sim_done = 0;

#define USE assert(rc > 0 && !freed)
#define PEEK assert(!freed)

/* A thread's temporaries, cleared once an operation is over, so that
 * stale values do not tell otherwise equal states apart. */
inline forget() {
  d_step { c = 0; more = 0; last = 0; failed = 0; next = 0; oc = 0; bud = 0; took = 0 }
}

/* Release: the decrement, then with the last reference ReleaseResources
 * and the destructor, which unlinks the connection if still listed, under
 * the list lock, before the memory goes. */
inline release() {
  atomic { USE; rc--; last = (rc == 0); more = 0; failed = 0 };
  if
  :: last ->
     atomic {
       assert(!freed);
       assert(!recv_out && !send_out);  /* ReleaseResources: nothing outstanding */
       assert(!rd_sys && !wr_sys);      /* the system holds none of its memory */
       assert(rx_owner == NOBODY);
       queued = 0;                      /* ~ClientConnection: DropQueuedRecords */
       linked = 0;
       frees++;
       freed = 1
     }
  :: else -> skip
  fi
}

/* StreamChannel::Close's critical section: one step. ClientConnection's
 * Notify on a broken link follows; the caller's release checks next. */
inline channel_close() {
  atomic {
    state_lock == 0 ->
    USE;
    if
    :: connected -> connected = 0; handle_open = 0
    :: else -> skip
    fi;
    assert(!send_out || send_q > 0);
    if
    :: send_out -> send_q = 1  /* the block being written stays */
    :: else -> send_q = 0
    fi;
    c = 0
  }
}

/* transport_.StartRead, after StartReadLocked's look at the state. */
inline transport_start_read() {
  USE;
  assert(!recv_out);             /* one read at a time */
  assert(rx_owner == _pid);      /* the buffer is the starter's */
  recv_out = 1;
  rc++;                          /* the read's reference */
  assert(handle_open);           /* no I/O on a closed handle */
  rd_after_close = !connected;
  rd_bytes = 0;
  if
  :: data_left > 0 -> data_left--; rd_bytes = 1; next = DONE
  :: next = PENDING; rd_sys = 1; rd_sys_ok = 0
  :: fail_left -> fail_left = 0; next = FAILED
  fi;
  if
  :: next == DONE && !skip_mode ->
     /* Its completion comes all the same, with the bytes. */
     rd_sys = 1;
     rd_sys_ok = 1;
#ifndef PLANT_DONE_NOT_DEFERRED
     next = PENDING
#else
     skip
#endif
  :: else -> skip
  fi;
  if
  :: next == PENDING -> rx_owner = SYSTEM
  :: else -> recv_out = 0
  fi
}

/* StartRead: StateLock around StartReadLocked; sets next. */
inline start_read() {
  atomic {
#ifndef PLANT_READ_UNLOCKED
    state_lock == 0 -> state_lock = _pid + 1;
#endif
    USE;
    c = connected;
    if
    :: !c -> next = NOTSTARTED; rx_owner = NOBODY
    :: else -> skip
    fi
#ifndef PLANT_READ_UNLOCKED
    ; if
    :: !c -> state_lock = 0
    :: else -> skip
    fi
#endif
  };
  if
  :: c ->
     atomic {
       transport_start_read()
#ifndef PLANT_READ_UNLOCKED
       ; state_lock = 0
#endif
     }
  :: else -> skip
  fi
}

/* ReceiveLoop(oc, bud) on the thread that holds the handled read's
 * reference and owns the receive side. */
inline receive_loop() {
  do
  :: /* OnReadDone */
     atomic {
       USE;
       c = connected;
       more = c && oc == OK;
       if
       :: !more -> rx_owner = NOBODY; rd_bytes = 0  /* bytes after a close are dropped */
       :: else -> skip
       fi
     };
     if
     :: !c ->
#ifdef PLANT_CLOSED_READ_KEEPS_REF
        break;
#endif
        skip
     :: c && oc == FAIL -> channel_close()  /* CloseFor */
     :: more ->
        atomic {  /* Consume; OnRecordsTaken: Publish, Notify */
          USE;
          assert(rx_owner == _pid);  /* the receive side has one owner */
          assert(!rd_sys);           /* never while the system holds the buffer */
          assert(!rd_after_close);   /* no bytes of a read started after Close */
          assert(rd_bytes);          /* a read's bytes are cut once */
          rd_bytes = 0;
          queued = 1;
          c = 0
        }
     fi;
     if
     :: more -> start_read()
     :: else -> next = NOTSTARTED
     fi;
     release();  /* the handled read's reference */
     if
     :: last -> break
     :: else -> skip
     fi;
     if
     :: next == NOTSTARTED || next == PENDING -> break
     :: next == FAILED -> oc = FAIL
     :: next == DONE ->
        oc = OK;
        bud--;
        if
        :: bud > 0 -> skip
        :: else ->
           if
           :: atomic { USE; rx_owner = WORK; work_item = 1 }; break  /* DeferredBytes; the pool goes on */
           :: oc = FAIL                                               /* QueueUserWorkItem failed */
           fi
        fi
     fi
  od
}

/* StartWriteLocked inside a step that holds StateLock; sets next. */
inline start_write_locked() {
  assert(!send_out);  /* one write at a time */
  if
  :: send_q == 0 || !connected -> next = NOTSTARTED
  :: else ->
     send_out = 1;
     rc++;                 /* the write's reference */
     assert(handle_open);  /* no I/O on a closed handle */
     if
     :: next = DONE
     :: next = PENDING; wr_sys = 1
     :: fail_left -> fail_left = 0; next = FAILED
     fi;
     if
     :: next == DONE && !skip_mode -> wr_sys = 1; next = PENDING
     :: else -> skip
     fi
  fi
}

/* SendLoop(oc), holding the finished write's reference. */
inline send_loop() {
  do
  :: atomic {
       state_lock == 0 ->
       USE;
       send_out = 0;
       assert(send_q > 0);  /* the written block is the front */
       send_q--;
       c = connected;
       failed = c && oc == FAIL;
       if
       :: c && !failed -> start_write_locked()
       :: else -> next = NOTSTARTED
       fi;
       c = 0
     };
     if
     :: failed -> channel_close()  /* CloseFor */
     :: else -> skip
     fi;
     release();
     if
     :: last -> break
     :: else -> skip
     fi;
     if
     :: next == DONE -> oc = OK
     :: next == FAILED -> oc = FAIL
     :: else -> break
     fi
  od
}

inline enqueue_send() {
  atomic {
    state_lock == 0 ->
    USE;
    next = NOTSTARTED;
    if
    :: connected ->
       send_q++;
       if
#ifndef PLANT_SECOND_WRITE
       :: send_out -> skip  /* queued behind the one being written */
#endif
       :: else -> start_write_locked()
       fi
    :: else -> skip  /* Refused */
    fi
  };
  if
  :: next == DONE -> oc = OK; send_loop()
  :: next == FAILED -> oc = FAIL; send_loop()
  :: else -> skip
  fi
}

/* CloseConnection, on the thread of SimBus_Close. */
inline close_connection() {
  atomic { USE; closing = 1; queued = 0 };  /* BeginClose, DropQueuedRecords */
  atomic { USE; linked = 0 };               /* UnlinkConnection */
  channel_close();
  release()                                 /* the owner's reference */
}

/* DispatchQueued; the procedure closes the connection when may_close. */
inline dispatch_pass(may_close) {
#ifndef PLANT_DISPATCH_NO_REF
  atomic { USE; rc++ };  /* AddRef */
#endif
  /* Exchange, once per pass (what comes later waits for the next pass),
     and the procedure's look at Closing */
  atomic {
    USE;
    took = queued;
    queued = 0;
    c = closing
  };
  if
  :: took > 0 ->
     if
     :: !c && may_close && !app_closed -> app_closed = 1; close_connection()
     :: skip  /* the procedure, or nothing once closing */
     fi;
     atomic { USE }  /* GiveBack: the consumed blocks go back to the queue */
  :: else -> skip
  fi;
#ifndef PLANT_DISPATCH_NO_REF
  release()
#else
  skip
#endif
}

proctype Application() {
  bit c, more, last, failed;
  byte next, oc, bud;
  bit took;
  byte sends = 0;
  bit dispatched = 0;

  assert(_pid == APP_PID);
  /* SimBus_Open: Reset has run; PostReceive */
  start_read();
  if
  :: next == DONE ->
     /* none in a row on the application's thread: the pool goes on */
     if
     :: atomic { USE; rx_owner = WORK; work_item = 1 }
     :: oc = FAIL; bud = BUDGET; receive_loop()  /* TrySubmitThreadpoolCallback failed */
     fi
  :: next == FAILED -> oc = FAIL; bud = BUDGET; receive_loop()
  :: else -> skip
  fi;
  forget();

  /* Requests' flushes and the application's own dispatch pass, in any order. */
  do
  :: !app_closed && sends < SENDS -> sends++; enqueue_send(); forget()
  :: !app_closed && !dispatched -> dispatched = 1; dispatch_pass(1); forget()
  :: break
  od;

  /* SimBus_Close, unless the procedure called it. */
  if
  :: !app_closed -> app_closed = 1; close_connection()
  :: else -> skip
  fi;
  app_done = 1
}

/* A pool thread: read completions (OnIoComplete) and ResumeReceive. */
proctype ReadPool() {
  bit c, more, last, failed;
  byte next, oc, bud;
  bit took;
  do
  :: atomic {
       rd_sys && (rd_sys_ok || !handle_open || data_left > 0 || break_left) ->
       assert(rx_owner == SYSTEM);
       if
       :: rd_sys_ok -> oc = OK
       :: !rd_sys_ok && !handle_open -> oc = FAIL  /* cancelled as the handle closed */
       :: !rd_sys_ok && handle_open && data_left > 0 -> data_left--; rd_bytes = 1; oc = OK
       :: !rd_sys_ok && handle_open && break_left -> break_left = 0; oc = FAIL
       fi;
       rd_sys = 0;
       rd_sys_ok = 0;
       USE;
       assert(recv_out);  /* a completion for a read started */
       recv_out = 0;
       rx_owner = _pid
     };
     bud = BUDGET;
     receive_loop();
     forget()
  :: atomic {
       work_item ->
       work_item = 0;
       USE;
       assert(rx_owner == WORK);
       rx_owner = _pid
     };
     oc = OK;
     bud = BUDGET;
     receive_loop();
     forget()
  :: app_done && sim_done && !rd_sys && !work_item -> break
  od
}

/* A pool thread: write completions (OnIoComplete, IsSend). */
proctype WritePool() {
  bit c, more, last, failed;
  byte next, oc, bud;
  bit took;
  do
  :: atomic {
       wr_sys ->
       if
       :: handle_open -> oc = OK
       :: oc = FAIL
       fi;
       wr_sys = 0
     };
     send_loop();
     forget()
  :: app_done && sim_done && !wr_sys -> break
  od
}

/* The simulator's thread: walks of the list, each a pump pass or a host
 * record's delivery on the connection found. */
proctype Simulator() {
  bit c, more, last, failed, got;
  byte next, oc, bud;
  bit took;
  byte walks = 0;
  do
  :: walks < WALKS ->
     walks++;
     atomic {  /* AcquireConnectionAfter / AcquireConnectionIf, under the list lock */
       if
       :: linked ->
          PEEK;
          got = rc > 0;
          if
          :: got -> rc++  /* TryAddRef */
          :: else -> skip
          fi
       :: else -> got = 0  /* not in the list: nothing to reach it by */
       fi
     };
     if
     :: got ->
        if
        :: atomic { USE; c = closing };  /* PumpAllConnections */
           if
           :: !c -> dispatch_pass(0)
           :: else -> skip
           fi
        :: atomic { USE; queued = 1 }    /* DeliverHostRecord: QueueHostRecord, Notify */
        fi;
        release();
        forget()
     :: else -> skip
     fi
  :: else -> break
  od;
  sim_done = 1
}

init {
  if
  :: skip_mode = 0
  :: skip_mode = 1
  fi;
  atomic {
    run Application();
    run ReadPool();
    run WritePool();
    run Simulator()
  };
  _nr_pr == 1;
  /* No leak: every reference given back, the channel freed exactly once. */
  assert(rc == 0 && freed && frees == 1);
  assert(!rd_sys && !wr_sys && !work_item)
}
