/*
 * Builds each fixed error value once, on first use, and hands out a reference to that one object,
 * so callers recognise an error by comparing it with the accessor's result.
 */
#include "sse/errors.hpp"

#include "sse/read_closer.hpp"

#include <string>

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

const Error& errLineTooLong()
{
    static const Error err = makeError(kStreamCutText + std::string("line longer than ") +
                                       std::to_string(kMaxLineBytes) + " bytes");
    return err;
}

const Error& errEventTooLarge()
{
    static const Error err = makeError(kStreamCutText + std::string("event data longer than ") +
                                       std::to_string(kMaxEventDataBytes) + " bytes");
    return err;
}

// Matches the two shared values themselves, not the wording of the text.
bool isStreamCut(const Error& err)
{
    return err == errLineTooLong() || err == errEventTooLarge();
}

} // namespace tg::sse
