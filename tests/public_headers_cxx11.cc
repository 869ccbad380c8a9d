// Compiled as C++11 with -Wall -Wextra -Werror -pedantic: the public
// interface must build in a host that has nothing newer.
#include <kep/kep.h>

namespace {

class HostResult : public Kep_Result {
 public:
  explicit HostResult(boost::shared_ptr<Kep_ResultsCB> receiver) : Kep_Result(receiver, true) {}
  bool deliverNext() override { return false; }
};

class HostRequest : public Kep_Request {
 public:
  explicit HostRequest(boost::shared_ptr<Kep_ResultsCB> receiver)
      : Kep_Request("host request", receiver) {}
  void process(boost::shared_ptr<Kep_ResultQ> resultQ) override {
    resultQ->Push(boost::shared_ptr<Kep_Result>(new HostResult(resultsCB())));
  }
};

class HostWaiter : public Kep_ResultsCB, public Kep_Blocking {
 public:
  bool waitForResults(long timeoutMilliseconds) override {
    return waitForCompletion(getRequestID(), timeoutMilliseconds);
  }
};

}  // namespace

// Referenced so the classes above are instantiated and checked in full.
bool kepCxx11HeaderCheck() {
  boost::shared_ptr<Kep_ResultsCB> receiver(new HostWaiter());
  HostRequest request(receiver);
  return request.getRequestID().isValid();
}
