/*
 * The receive queue and the application's notification.
 *
 * Mirrors simbus/client_connection.cpp (OnRecordsTaken: Publish the read's
 * blocks, then Notify; QueueHostRecord: Publish one block, then Notify(1);
 * Notify: under NotifyLock, nothing once Closing; BeginClose: Closing set
 * under NotifyLock), simbus/block_queue.cpp (Publish, Exchange with its
 * unlocked hasQueued_ look, TakeQueued; each under the queue's lock),
 * simbus/dispatch.cpp (DispatchQueued: one Exchange per pass, what it took
 * handed out, the procedure called only while not Closing, and it may
 * close; then GiveBack) and
 * simbus/session_close.cpp (CloseConnection: BeginClose, then
 * DropQueuedRecords).
 *
 * Threads: the receive side on a pool thread (READS reads of one record
 * each, then perhaps the broken link's notification from
 * ClientConnection::Close), the simulator's thread delivering host records (HOST_RECORDS), and
 * the application, which dispatches once for each notification it receives
 * and may close the connection, itself or from its procedure. A count of
 * records stands for the queued blocks; `posted` for the window messages
 * and event signals not yet seen by the application.
 *
 * Properties:
 *  - once BeginClose has run, no notification is posted (assertion at the post);
 *  - no record is handed to the procedure once the close has begun;
 *  - when the application has seen every notification and the producers
 *    are done, nothing is left queued, unless the close has begun: no
 *    record was queued without a notification posted after it.
 *
 * Planted faults (spin -DPLANT_...), each must make verification fail:
 *  PLANT_NOTIFY_BEFORE_PUBLISH       the receive side notifies, then
 *                                    publishes: the dispatch the message
 *                                    wakes can find nothing yet.
 *  PLANT_NOTIFY_SKIPPED_WHEN_QUEUED  the receive side skips its
 *                                    notification when hasQueued_ was set
 *                                    before it published ("someone will be
 *                                    told already").
 *  PLANT_NOTIFY_UNLOCKED             Notify looks at Closing without
 *                                    NotifyLock and posts after it.
 */

#define READS 3
#define HOST_RECORDS 2
#define PRODUCERS 2

byte queue_lock = 0;   /* the BlockQueue's lock: holder's _pid + 1 */
byte notify_lock = 0;  /* NotifyLock */

byte queued = 0;       /* records in queued_ */
bit has_queued = 0;    /* hasQueued_ */
bit closing = 0;       /* closing_ */
byte posted = 0;       /* notifications the application has not seen yet */
byte producers_done = 0;
bit app_closed = 0;    /* the application has called SimBus_Close */

/* Ghosts. */
bit close_begun = 0;

inline lock(l) { atomic { l == 0 -> l = _pid + 1 } }
inline unlock(l) { d_step { assert(l == _pid + 1); l = 0 } }

inline publish(n) {
  lock(queue_lock);
  d_step { queued = queued + n; has_queued = (queued > 0) };
  unlock(queue_lock)
}

inline post(n) {
  d_step {
    assert(!close_begun);  /* nothing posted once the close has begun */
    posted = posted + n
  }
}

inline notify(n, seen) {
#ifdef PLANT_NOTIFY_UNLOCKED
  seen = closing;
  if
  :: !seen -> post(n)
  :: else -> skip
  fi
#else
  lock(notify_lock);
  if
  :: !closing -> post(n)
  :: else -> skip
  fi;
  unlock(notify_lock)
#endif
}

inline begin_close() {
  lock(notify_lock);
  d_step { closing = 1; close_begun = 1 };
  unlock(notify_lock)
}

/* CloseConnection's steps that concern the queue. */
inline close_connection() {
  app_closed = 1;
  begin_close();
  lock(queue_lock);  /* DropQueuedRecords: TakeQueued */
  d_step { queued = 0; has_queued = 0 };
  unlock(queue_lock)
}

inline dispatch_pass() {
  /* Exchange, once: without the lock when nothing is queued. What is queued
     later waits for the next pass, which its own notification brings. */
  hq = has_queued;
  if
  :: !hq -> took = 0
  :: else ->
     lock(queue_lock);
     d_step { took = queued; queued = 0; has_queued = 0 };
     unlock(queue_lock)
  fi;
  if
  :: took > 0 ->
     do
     :: took > 0 ->
        took--;
        if
        :: !closing ->
           assert(!close_begun);  /* no record handed out once closing */
           if
           :: !app_closed -> close_connection()  /* the procedure closes */
           :: skip
           fi
        :: else -> skip
        fi
     :: else -> break
     od;
     /* GiveBack: the consumed blocks return as spares, under the queue's lock */
     lock(queue_lock);
     unlock(queue_lock)
  :: else -> skip
  fi
}

proctype Receiver() {
  byte i = 0;
  bit seen;
  do
  :: i < READS ->
     i++;
#if defined(PLANT_NOTIFY_BEFORE_PUBLISH)
     notify(1, seen);
     publish(1)
#elif defined(PLANT_NOTIFY_SKIPPED_WHEN_QUEUED)
     seen = has_queued;
     publish(1);
     if
     :: !seen -> notify(1, seen)
     :: else -> skip
     fi
#else
     publish(1);
     notify(1, seen)
#endif
  :: else -> break
  od;
  /* The link may break: ClientConnection::Close tells the application. */
  if
  :: notify(1, seen)
  :: skip
  fi;
  producers_done++
}

proctype Host() {
  byte i = 0;
  bit seen;
  do
  :: i < HOST_RECORDS -> i++; publish(1); notify(1, seen)
  :: else -> break
  od;
  producers_done++
}

proctype Application() {
  bit hq;
  byte took;
  do
  :: posted > 0 && !app_closed -> posted--; dispatch_pass()
  :: posted > 0 && app_closed -> posted--  /* a message from before the close */
  :: !app_closed -> close_connection()
  :: producers_done == PRODUCERS && posted == 0 -> break
  od;
  /* Every notification seen, the producers done: nothing may be left waiting. */
  assert(queued == 0 || close_begun)
}

init {
  atomic {
    run Receiver();
    run Host();
    run Application()
  }
}
