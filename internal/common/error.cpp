/*
 * Supplies the two error objects behind Error, one with text alone and one that also holds a
 * cause, and the search through a chain of causes.
 */
#include "common/error.hpp"

namespace tg
{
namespace
{

class TextError final : public ErrorBase
{
  public:
    explicit TextError(std::string text) : text_(std::move(text)) {}
    [[nodiscard]] std::string text() const override
    {
        return text_;
    }

  private:
    std::string text_;
};

class WrappedError final : public ErrorBase
{
  public:
    WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause))
    {
    }
    [[nodiscard]] std::string text() const override
    {
        return text_;
    }
    [[nodiscard]] const Error* cause() const override
    {
        // Points into this object, so it is valid only while the wrapping error lives.
        return &cause_;
    }

  private:
    std::string text_;
    Error cause_;
};

} // namespace

bool Error::is(const Error& target) const
{
    const Error* e = this;
    // Compares object identity, not text, and ends at a null cause or an empty Error.
    while (e != nullptr && *e)
    {
        if (*e == target)
        {
            return true;
        }
        e = e->impl_->cause();
    }
    // An empty target matches only an empty error, never the end of a chain.
    return !target && !*this;
}

Error makeError(std::string text)
{
    return Error(std::make_shared<TextError>(std::move(text)));
}

Error wrapError(std::string text, Error cause)
{
    return Error(std::make_shared<WrappedError>(std::move(text), std::move(cause)));
}

} // namespace tg
