#include "sse/errors.hpp"

namespace tg::sse
{

const Error& ErrReadCloserClosed()
{
    static const Error err = makeError(kReaderClosedText);
    return err;
}

const Error& ErrSourceClosed()
{
    static const Error err = makeError(kSourceClosedText);
    return err;
}

} // namespace tg::sse
