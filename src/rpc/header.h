// HTTP header fields of a request or a reply: names compare without regard to
// letter case, values keep their order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::rpc {

class Header {
 public:
  // The first value of name, or the empty text.
  std::string Get(std::string_view name) const;
  // Every value of name in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace ostrel::rpc
