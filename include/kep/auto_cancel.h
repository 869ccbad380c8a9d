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

/// @ingroup conveniences
/// A set of request identifiers that cancels them when it ends.
class KEP_EXPORT Kep_AutoCancelRequestIDList : public Kep_RequestIDList {
 public:
  /// An empty list.
  Kep_AutoCancelRequestIDList() = default;
  /// A copy cancels the same identifiers again when it ends.
  Kep_AutoCancelRequestIDList(const Kep_AutoCancelRequestIDList& other) = default;
  /// Takes `other`'s identifiers without canceling the ones it held.
  Kep_AutoCancelRequestIDList& operator=(const Kep_AutoCancelRequestIDList& other) = default;
  /// Cancels every identifier still listed.
  ~Kep_AutoCancelRequestIDList();

  /// Cancels and removes every identifier, smallest first. True when every
  /// cancel succeeded (and for an empty list); the list is empty afterwards.
  bool cancel();
};

/// @ingroup conveniences
/// A set of results receivers that cancels their requests when it ends.
class KEP_EXPORT Kep_AutoCancelResultsCBSPList
    : public std::set<boost::shared_ptr<Kep_ResultsCB> > {
 public:
  /// An empty list.
  Kep_AutoCancelResultsCBSPList() = default;
  /// A copy shares the receivers and cancels them again when it ends.
  Kep_AutoCancelResultsCBSPList(const Kep_AutoCancelResultsCBSPList& other) = default;
  /// Takes `other`'s receivers without canceling the ones it held.
  Kep_AutoCancelResultsCBSPList& operator=(const Kep_AutoCancelResultsCBSPList& other) = default;
  /// Cancels every receiver still listed.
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
