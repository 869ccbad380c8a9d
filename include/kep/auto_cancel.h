/// @file
/// Lists that cancel their requests when they end.
///
/// Kep_AutoCancelRequestIDList holds identifiers and cancels them through
/// Kep::cancelRequest; Kep_AutoCancelResultsCBSPList holds results receivers
/// and cancels through each receiver (a finished receiver posts nothing). Both
/// cancel explicitly with cancel() and implicitly when destroyed. Neither is
/// locked: one thread at a time uses a list; the cancels themselves are
/// thread-safe.
#ifndef KEP_AUTO_CANCEL_H_
#define KEP_AUTO_CANCEL_H_

#include <set>

#include <boost/shared_ptr.hpp>

#include "kep/config.h"
#include "kep/request_id.h"
#include "kep/result.h"

class KEP_EXPORT Kep_AutoCancelRequestIDList : public Kep_RequestIDList {
 public:
  Kep_AutoCancelRequestIDList() = default;
  /// A copy cancels the same identifiers again when it ends.
  Kep_AutoCancelRequestIDList(const Kep_AutoCancelRequestIDList& other) = default;
  Kep_AutoCancelRequestIDList& operator=(const Kep_AutoCancelRequestIDList& other) = default;
  ~Kep_AutoCancelRequestIDList();

  /// Cancels and removes every identifier, smallest first. True when every
  /// cancel succeeded (and for an empty list); the list is empty afterwards.
  bool cancel();
};

class KEP_EXPORT Kep_AutoCancelResultsCBSPList
    : public std::set<boost::shared_ptr<Kep_ResultsCB> > {
 public:
  Kep_AutoCancelResultsCBSPList() = default;
  Kep_AutoCancelResultsCBSPList(const Kep_AutoCancelResultsCBSPList& other) = default;
  Kep_AutoCancelResultsCBSPList& operator=(const Kep_AutoCancelResultsCBSPList& other) = default;
  ~Kep_AutoCancelResultsCBSPList();

  /// Inserts `resultsCB` (an empty pointer too) unless it is already listed.
  void operator+=(boost::shared_ptr<Kep_ResultsCB> resultsCB);
  /// Cancels every receiver through its cancelRequest and removes them all.
  /// True when every receiver's cancel succeeded; an empty element counts as
  /// success.
  bool cancel();
  /// Removes the receivers that are finished, cancelling nothing; empty
  /// elements stay.
  void removeFinished();
};

#endif  // KEP_AUTO_CANCEL_H_
