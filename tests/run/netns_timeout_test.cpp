// A connection that the operating system times out gives "Request timed out after 0ms" when the
// request has no limit of its own. The driver runs in a network namespace made for the test,
// where the target sits behind a link that drops every packet and SYN retries are cut to one, so
// the kernel gives up in about three seconds instead of two minutes.
#include <unistd.h>

#include <chrono>

#include "run/run_support.hpp"

namespace {

using namespace korvelan::test_run;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class Netns {
 public:
  Netns() : name_("korvelan-run-" + std::to_string(::getpid())) {
    if (!sh("ip netns add " + name_)) {
      why_ = "ip netns add is not permitted here";
      return;
    }
    made_ = true;
    const std::string n = "ip -n " + name_ + " ";
    // v0 is up but its peer v1 stays down: what goes out through v0 is lost. A fixed neighbour
    // entry keeps address resolution from failing first.
    for (const std::string& c : {n + "link set lo up", n + "link add v0 type veth peer name v1",
                                 n + "addr add 10.203.0.1/24 dev v0", n + "link set v0 up",
                                 n + "neigh add 10.203.0.2 lladdr 02:00:00:00:00:02 dev v0 nud permanent",
                                 "ip netns exec " + name_ + " sysctl -q -w net.ipv4.tcp_syn_retries=1"})
      if (!sh(c)) {
        why_ = "could not set up the namespace: " + c;
        return;
      }
    ok_ = true;
  }
  ~Netns() {
    if (made_) sh("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_, why_;
  bool made_ = false, ok_ = false;
};

TEST(RunRequestNetns, OperatingSystemConnectTimeout) {
  Netns ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  Driver d("korvelan-run-netns-", {"ip", "netns", "exec", ns.name()});
  const auto start = std::chrono::steady_clock::now();
  auto r = d.call(1, "run_request", run_args(get("http://10.203.0.2:9/x")));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.is_null()) << "no answer";
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "Request timed out after 0ms");
  EXPECT_LT(took, std::chrono::seconds(25));
}

}  // namespace
