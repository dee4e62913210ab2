#include "sse/errors.hpp"

namespace tg::sse
{

const Error& ErrReadCloserClosed()
{
    static const Error err = makeError("ReadCloser already closed");
    return err;
}

const Error& ErrSourceClosed()
{
    static const Error err = makeError("source closed");
    return err;
}

} // namespace tg::sse
