#include "stg/multi.h"

// Placeholder until the fan-out lands: every operation refuses.
namespace ostrel::stg {
namespace {
class Unsupported : public proto::Destination {
 public:
  error Close() override { return {}; }
  error Delete(const std::string&) override { return errors::EINVAL_; }
  std::string DisplayBase() override { return ""; }
  std::string Eigen() override { return ""; }
  int Features() override { return 0; }
  error Move(const std::string&, const std::string&) override { return errors::EINVAL_; }
  error Put(const std::string&, io::Reader&, int64_t, const std::string&) override { return errors::EINVAL_; }
  std::string ContentEtag(const std::string&) override { return ""; }
};
}  // namespace
std::unique_ptr<proto::Destination> NewMulti(std::vector<std::unique_ptr<proto::Destination>>) {
  return std::make_unique<Unsupported>();
}
}  // namespace ostrel::stg
