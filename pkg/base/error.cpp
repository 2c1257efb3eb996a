/*
 * Builds errors as immutable linked nodes, each holding its full text and a pointer to its cause.
 * New makes a fresh node on each call, and Is walks the chain comparing node addresses, so the
 * text plays no part in matching.
 */
#include "pkg/base/error.hpp"

namespace base {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Sentinel(std::string text) { return New(std::move(text)); }

Error Error::Wrap(std::string_view context, const Error& cause) {
  // Without a cause the text is the bare context, with no trailing ": ".
  if (!cause) return New(std::string(context));
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error, not the end of a chain.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace base
