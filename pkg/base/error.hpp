// Error values: a message, an optional cause and an identity for sentinels.
//
// An Error is cheap to copy (one shared pointer). A default-constructed Error
// is "no error"; `if (err)` is true when there is one. Wrapping keeps the
// chain, so `Is(err, ErrTimedOut)` still finds a sentinel that was wrapped
// with context ("receive: filexfer: timed out").
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  Error() = default;

  // A plain error with the given text.
  static Error New(std::string text);
  // A sentinel: compares equal (under Is) only to itself and its wraps.
  // Declare them as `inline const base::Error ErrX = base::Error::Sentinel("pkg: text");`.
  static Error Sentinel(std::string text);
  // "context: cause text", with cause as the chain's next link.
  static Error Wrap(std::string_view context, const Error& cause);
  // Any text, with cause as the chain's next link (for "%w: reason" forms,
  // where the text begins with the cause's text).
  static Error WithCause(std::string text, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  // The full text; "" when there is no error.
  const std::string& Text() const;
  // The next link of the chain, or no error.
  Error Cause() const;

  // True when this error or any cause in its chain is target (by identity).
  bool Is(const Error& target) const;

  // Identity comparison of the first link.
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// End of stream from a Read.
inline const Error ErrEOF = Error::Sentinel("EOF");
// Data that end before a record they promise is complete (a decoder wraps it
// in a sentence naming what it was reading).
inline const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
// An operation on something already closed.
inline const Error ErrClosed = Error::Sentinel("use of closed connection");

}  // namespace base
