// The generic error chain passed upward by fallible operations, and
// Result<T>. Kept light: the link kinds live in base/error_chain.hpp.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tavrin {

struct TavrinError;
struct ErrorLink;

// An outermost link and its causes. Links are immutable and shared, so
// copying an Error is cheap and adding context never copies the chain.
class Error {
 public:
  // A plain text error.
  explicit Error(std::string text);
  // A product error as the innermost failure.
  Error(TavrinError error);
  explicit Error(std::shared_ptr<const ErrorLink> outermost);

  // A new chain whose outermost link is `text` and whose causes are this chain.
  Error context(std::string text) const;

  // The outermost link's text, then ": " and each cause's text in order.
  std::string chain_text() const;
  // The outermost link's text alone.
  const std::string& text() const;

  const ErrorLink& outermost() const { return *head_; }
  const std::shared_ptr<const ErrorLink>& head() const { return head_; }

 private:
  std::shared_ptr<const ErrorLink> head_;
};

template <class T>
using Result = std::expected<T, Error>;

// Adds a context text to a failure; a success passes through unchanged.
template <class T>
Result<T> with_context(Result<T> result, std::string text) {
  if (!result) return std::unexpected(result.error().context(std::move(text)));
  return result;
}

}  // namespace tavrin
