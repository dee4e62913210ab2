#pragma once
// Errors as values.
//
// An Error is either empty (no error: the operation succeeded) or a shared,
// immutable error object. Fixed-text errors are created once and compared by identity;
// formatted errors carry their text and, where wanted, a cause; error records
// such as the SSE BadResponseError derive from ErrorBase and are found with
// Error::as<T>().
//
// Result<T> is the pair "value and error" that operations return.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tg
{

class Error;

class ErrorBase
{
  public:
    ErrorBase() = default;
    ErrorBase(const ErrorBase&) = delete;
    ErrorBase& operator=(const ErrorBase&) = delete;
    ErrorBase(ErrorBase&&) = delete;
    ErrorBase& operator=(ErrorBase&&) = delete;
    virtual ~ErrorBase() = default;
    [[nodiscard]] virtual std::string text() const = 0;
    // The wrapped cause, or an empty Error.
    [[nodiscard]] virtual const Error* cause() const
    {
        return nullptr;
    }
};

class Error
{
  public:
    Error() = default;
    explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

    explicit operator bool() const
    {
        return impl_ != nullptr;
    }
    // The error's text. The empty error writes "<nil>": the endpoint's reply to
    // a post without exactly one section carries that word, so it is fixed.
    [[nodiscard]] std::string text() const
    {
        return impl_ ? impl_->text() : std::string("<nil>");
    }
    // Identity: true when this error, or any error in its cause chain, is the
    // very same object as target.
    [[nodiscard]] bool is(const Error& target) const;

    template <class T> [[nodiscard]] const T* as() const
    {
        return dynamic_cast<const T*>(impl_.get());
    }

    friend bool operator==(const Error& a, const Error& b)
    {
        return a.impl_ == b.impl_;
    }

  private:
    std::shared_ptr<const ErrorBase> impl_;
};

// A new error object with a fixed text. Two calls give two distinct errors.
Error makeError(std::string text);
// A formatted error that keeps a cause, so that is() still finds the cause
// through it; its text is the full text, the cause's text included.
Error wrapError(std::string text, Error cause);

template <class T> struct Result
{
    T value{};
    Error err;
};

} // namespace tg
