/// @file
/// Kep: the static facade through which a host drives the engine.
///
/// Kep::startup creates the one engine, Kep::shutdown stops and releases it.
/// Every other operation first checks that the engine exists (initialized) or
/// exists and has started (ready) and otherwise does nothing and answers a
/// fixed default, so any code may call the facade at any time.
///
/// Threads: startup, shutdown, addQueue and removeQueue must not overlap any
/// other engine call. Everything else may be called from any thread, host
/// request code on worker threads included. Results are delivered (deliverNext,
/// waitUntilIdle, a blocking wait) one step at a time: a deliverNext that
/// overlaps another delivers nothing and answers false. The facade holds no
/// lock, and no engine lock is held while host code runs.
#ifndef KEP_ENGINE_H_
#define KEP_ENGINE_H_

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "kep/config.h"
#include "kep/queue_policy.h"
#include "kep/request_id.h"
#include "kep/statistics.h"

class Kep_Impl;
class Kep_Request;

/// @ingroup host
/// The engine's static facade: start-up, queues, requests, cancellation,
/// delivery, idle tests, the log and the audit.
class KEP_EXPORT Kep {
 public:
  /// Copies share the engine core; a host never needs an engine object.
  Kep(const Kep& other);
  /// Shares `other`'s engine core.
  Kep& operator=(const Kep& other);
  virtual ~Kep();

  /// Starts the engine. `resultsAvailable` (may be empty) is called once for
  /// every pushed result, on the pushing thread, usually a worker. With a
  /// `logFileName` the engine writes a log there, replacing a regular file of
  /// that name; a null name means no log, and hasLogFile tells whether the name
  /// gave one. False, touching nothing, when an engine exists.
  static bool startup(boost::shared_ptr<boost::function<void()> > resultsAvailable,
                      const char* logFileName);
  /// Cancels every queue's requests and stops its workers, queue by queue in
  /// ascending handle order (waiting for requests that are running), then
  /// releases the waiting results undelivered and ends the log. A later startup
  /// builds a fresh engine. Harmless without an engine. A process that never
  /// returns keeps it waiting, as it does the shutdown at exit.
  static void shutdown();

  /// The engine object exists: between startup and shutdown.
  static bool isInitialized();
  /// The engine exists and has started, so requests may be sent; the check
  /// every request, delivery and log call makes first.
  static bool isReady();

  /// No queue has waiting or running requests and, when a queue exists, no
  /// result waits. True without an engine.
  static bool isIdle();
  /// Delivers the oldest result every 10 ms on the calling thread until idle,
  /// calling `progress` (may be null) once per step.
  static void waitUntilIdle(void (*progress)());
  /// Results wait in the result queue for Kep::deliverNext. False without an
  /// engine.
  static bool resultsAvailable();

  /// Registers a queue served as `policy` says and stores its new handle
  /// (never 0) in `handle`. False for an empty policy, without an engine, and
  /// when not one worker thread could be started (a pool size of 0, thread
  /// creation refused).
  static bool addQueue(boost::shared_ptr<Kep_RequestQPolicy> policy,
                       Kep_RequestQPolicyHandle& handle);
  /// Stops the queue's workers after their running requests, so a process
  /// that never returns keeps it waiting; requests still waiting in it are
  /// dropped without results.
  static bool removeQueue(const Kep_RequestQPolicyHandle& handle);
  /// The policy the queue was added with; empty for an unknown handle.
  static boost::shared_ptr<Kep_RequestQPolicy> getQueuePolicy(
      const Kep_RequestQPolicyHandle& handle);

  /// Queues `request` on the queue `handle` names; handle 0 names the default
  /// queue (LIFO, one worker), created on first use. Answers the request's
  /// identifier, or Error (-1) for an unknown handle, a queue whose workers
  /// have all ended, or without an engine.
  static Kep_RequestID sendRequest(boost::shared_ptr<Kep_Request> request,
                                   Kep_RequestQPolicyHandle handle);
  /// Cancels the request `id` names wherever it is: a waiting request is
  /// answered by its canceled result, a running one is marked, and results of
  /// the request that wait for delivery are dropped. False for the reserved
  /// values and without an engine.
  static bool cancelRequest(Kep_RequestID id);
  /// Cancels every identifier of the list; true only when each cancel was.
  static bool cancelRequests(Kep_RequestIDList ids);
  /// Drops every waiting request unanswered and cancels the running ones.
  static void cancelAllRequests();

  /// One delivery step on the calling thread: the oldest waiting result, or
  /// with a valid `id` the oldest of that request. Answers whether results are
  /// still waiting; false when a result's delivery raised (it stays queued).
  /// Any thread: while another call delivers (on another thread, or the
  /// delivery step that made this call), this one delivers nothing and
  /// answers false at once; the delivering call's answer then covers results
  /// pushed meanwhile, so a host that repeats the call while it answers true
  /// leaves none waiting.
  static bool deliverNext(Kep_RequestID id);

  /// Switches the log file on or off, writing "KEP logging ENABLED" or "KEP
  /// logging DISABLED"; nothing when startup named no log file or without an
  /// engine. Logging starts enabled.
  static void enableLogging(bool on);
  /// True when the engine writes its log to a file. False without an engine,
  /// when startup named no log, and when the name gave none: the file could
  /// not be created, or the name is a symbolic link, folder, FIFO, device or
  /// socket, which the log never removes, follows, opens or writes.
  static bool hasLogFile();
  /// Writes `text` (null writes nothing) as one line of the log.
  static void log(const char* text);
  /// Every queue's waiting and running requests and the results waiting.
  static std::string audit();

  /// Every registered queue's figures and the result queue's (see
  /// kep/statistics.h); the default value without an engine. Any thread.
  static Kep_Statistics statistics();
  /// Switches the collection of counts and timings on or off, from the next
  /// request sent on; off when the engine starts. Without an engine: nothing.
  static void enableStatistics(bool on);
  /// Starts the counts and timings again from 0; the live figures stay.
  static void resetStatistics();

 protected:
  /// Only startup creates the engine object.
  Kep();
  /// The engine object while it exists, empty otherwise.
  static boost::shared_ptr<Kep> singleton();

 private:
  /// The engine object while it exists, null otherwise; a facade call uses it
  /// within its call scope (see the operations' definitions).
  static Kep* current();
  /// The guards: the engine object exists with its core; and it has started.
  static bool initialized(const Kep* engine);
  static bool ready(const Kep* engine);

  /// Made by the constructor, never empty afterwards.
  boost::shared_ptr<Kep_Impl> mImplSP;
  static boost::shared_ptr<Kep> mSingletonSP;
};

#endif  // KEP_ENGINE_H_
