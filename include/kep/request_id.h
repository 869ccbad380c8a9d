/// @file
/// Request identifiers and ordered sets of them.
///
/// Kep_RequestID is a value type holding one signed 32-bit number. Four values
/// are reserved as markers (Null 0, Error -1, New -2, Unsupported -3) and are
/// never handed out as fresh identifiers. Fresh values come from one
/// process-wide counter and may be created on any thread at once: they are
/// distinct until the counter wraps, after 4294967292 creations.
///
/// Kep_RequestIDList is an ordered set of identifiers. It is not locked: a
/// thread that shares one with others guards it itself.
#ifndef KEP_REQUEST_ID_H_
#define KEP_REQUEST_ID_H_

#include <stdint.h>

#include <set>

#include "kep/config.h"

/// @ingroup host
/// A request's identifier: a signed 32-bit value, four of them reserved.
class KEP_EXPORT Kep_RequestID {
 public:
  /// The reserved values; every other 32-bit value converted to RequestType is
  /// accepted by the constructor too.
  enum RequestType : int32_t {
    Unsupported = -3,
    New = -2,
    Error = -1,
    Null = 0,
  };

  /// New takes a fresh value from the process-wide counter; any other argument
  /// is stored unchanged.
  Kep_RequestID(RequestType type = Null)  // NOLINT: converts from RequestType
      : mValue(type == New ? static_cast<int32_t>(createRequestIDValue()) : type) {}
  /// The same value.
  Kep_RequestID(const Kep_RequestID& other) = default;
  /// Takes `other`'s value.
  Kep_RequestID& operator=(const Kep_RequestID& other) = default;
  /// Inline: identifiers are made and dropped on every send and delivery.
  virtual ~Kep_RequestID() {}

  // The value operations are inline: lists compare identifiers element by
  // element, and an out-of-line call per comparison dominated those walks.

  /// Store the marker values. setNew stores -2 only: it takes no fresh value.
  ///@{
  void setNew() { mValue = New; }
  void setError() { mValue = Error; }
  void setNull() { mValue = Null; }
  ///@}

  /// Test for one marker value each.
  ///@{
  bool isNew() const { return mValue == New; }
  bool isError() const { return mValue == Error; }
  bool isNull() const { return mValue == Null; }
  bool isUnsupported() const { return mValue == Unsupported; }
  ///@}
  /// False exactly for the four reserved values.
  bool isValid() const { return mValue > Null || mValue < Unsupported; }

  /// Both answer the value, sign-extended where long is wider than 32 bits.
  ///@{
  long value() const { return mValue; }
  long toLong() const { return mValue; }
  ///@}

  /// Equality of the values.
  ///@{
  bool operator==(const Kep_RequestID& other) const { return mValue == other.mValue; }
  bool operator!=(const Kep_RequestID& other) const { return mValue != other.mValue; }
  ///@}
  /// Signed order of the values.
  bool operator<(const Kep_RequestID& other) const { return mValue < other.mValue; }

 private:
  // A receiver answers the value it keeps, the New marker included, without
  // the constructor's test for New.
  friend class Kep_ResultsCB;
  struct KeptValue {};
  Kep_RequestID(int32_t value, KeptValue) : mValue(value) {}

  static long createRequestIDValue();

  int32_t mValue;
};

/// @ingroup host
/// An ordered set of request identifiers.
class KEP_EXPORT Kep_RequestIDList : public std::set<Kep_RequestID> {
 public:
  /// Inserts `id`; an identifier already listed is not added twice.
  void operator+=(const Kep_RequestID& id);
  /// True when every element is valid; an empty list is valid.
  bool isValid() const;
};

#endif  // KEP_REQUEST_ID_H_
