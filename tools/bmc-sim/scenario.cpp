// Parsing of scenario actions and files, and the scenario clock.
#include "scenario.hpp"

#include "bulk_body.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace tg::bmcsim
{
namespace
{

// Turns words and scenario files into actions and replays them by time. parseAction() chooses by
// the first word and leaves the cpu and fault forms to helpers; parseScenario() runs it on what
// follows "at <time>" and sorts the steps, which ScenarioPlayer then releases in that order.
// Errors travel beside the value, and the value may be partly filled when an error is set, so
// callers must check err first. ScenarioPlayer has no lock of its own and yields nothing until
// start() has given it steps.
Result<double> parseNumber(std::string_view text)
{
    double v = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    // Stopping short of the end rejects "12x", and the finite test rejects "inf" and "nan", which
    // from_chars accepts.
    if (text.empty() || ec != std::errc() || p != end || !std::isfinite(v))
    {
        return {0, makeError("not a number: '" + std::string(text) + "'")};
    }
    return {v, Error()};
}

Result<int> parseCpu(std::string_view word)
{
    if (!word.starts_with("cpu") || word.size() == 3)
    {
        return {0, makeError("expected cpu<N>, got '" + std::string(word) + "'")};
    }
    int n = 0;
    const char* end = word.data() + word.size();
    auto [p, ec] = std::from_chars(word.data() + 3, end, n);
    // CPU numbers start at 1, so "cpu0" and "cpu-1" fail here. Whether the host has that CPU is
    // not checked, as no host is known at this point.
    if (ec != std::errc() || p != end || n < 1)
    {
        return {0, makeError("expected cpu<N>, got '" + std::string(word) + "'")};
    }
    return {n, Error()};
}

Error usage(const std::vector<std::string>& words)
{
    std::string line;
    for (const auto& w : words)
    {
        line += (line.empty() ? "" : " ") + w;
    }
    return makeError("cannot understand '" + line + "'");
}

Result<Action> cpuAction(const std::vector<std::string>& w)
{
    Action a;
    auto cpu = parseCpu(w[0]);
    if (cpu.err)
    {
        return {a, cpu.err};
    }
    a.cpu = cpu.value;
    // The size is tested first so that w[3] exists. "cpu1 ramp 96 over 3s" has its value in w[2]
    // and its length in w[4], while "cpu1 60" has its value in w[1]; "spike" with "over" fits
    // neither form.
    const bool shaped = w.size() == 5 && (w[1] == "ramp" || w[1] == "spike") &&
                        w[3] == (w[1] == "ramp" ? "over" : "for");
    if (w.size() != 2 && !shaped)
    {
        return {a, usage(w)};
    }
    auto value = parseNumber(w[shaped ? 2 : 1]);
    if (value.err)
    {
        return {a, value.err};
    }
    a.value = value.value;
    a.kind = Action::Kind::cpuSet;
    if (shaped)
    {
        auto length = parseDuration(w[4]);
        if (length.err)
        {
            return {a, length.err};
        }
        a.length = length.value;
        a.kind = w[1] == "ramp" ? Action::Kind::cpuRamp : Action::Kind::cpuSpike;
    }
    return {a, Error()};
}

// fault hang METHOD PART [HOLD] [for LENGTH] | fail METHOD PART STATUS [for
// LENGTH] | huge-reply METHOD PART SIZE [for LENGTH]
Result<Action> requestFault(std::vector<std::string> w)
{
    Action a;
    a.kind = Action::Kind::faultRequest;
    // The suffix is cut off first so that the other words keep fixed places. "fault hang GET
    // CPU2Temp 20s for 30s" has seven words: the length becomes 30 s, and of the five left w[4] is
    // the hold time of 20 s. w is a copy, so the caller's words are untouched.
    if (w.size() >= 6 && w[w.size() - 2] == "for")
    {
        auto length = parseDuration(w.back());
        if (length.err)
        {
            return {a, length.err};
        }
        a.length = length.value;
        w.resize(w.size() - 2);
    }
    const std::string& what = w[1];
    const bool hang = what == "hang";
    // Only hang may leave out the fifth word.
    if (w.size() < 4 || w.size() > 5 || (!hang && w.size() != 5))
    {
        return {a, usage(w)};
    }
    RequestRule& r = a.request;
    r.method = w[2];
    r.pathPart = w[3];
    if (hang)
    {
        r.kind = RequestFaultKind::hang;
        if (w.size() == 5)
        {
            auto hold = parseDuration(w[4]);
            r.hold = hold.value;
            return {a, hold.err};
        }
        // The hold stays zero, which RequestFaults::hold() takes as no time limit. It is separate
        // from a.length, which says how long the rule stays armed.
        return {a, Error()};
    }
    if (what == "fail")
    {
        r.kind = RequestFaultKind::fail;
        auto code = parseNumber(w[4]);
        // Comparing with the floor rejects 500.5, so the cast below loses nothing.
        if (code.err || code.value < 100 || code.value > 599 ||
            code.value != std::floor(code.value))
        {
            return {a, makeError("not an HTTP status: '" + w[4] + "'")};
        }
        r.status = static_cast<int>(code.value);
        return {a, Error()};
    }
    // faultAction() passes on only hang, fail and huge-reply, so huge-reply is what remains.
    r.kind = RequestFaultKind::hugeReply;
    auto size = parseSize(w[4]);
    r.bytes = size.value;
    return {a, size.err};
}

Result<Action> faultAction(const std::vector<std::string>& w)
{
    Action a;
    // A lone "fault" gives an empty word here, matches no branch and ends in the usage error.
    const std::string what = w.size() > 1 ? w[1] : "";
    if ((what == "stream-end" || what == "stream-drop" || what == "clear") && w.size() == 2)
    {
        a.kind = what == "stream-end"    ? Action::Kind::faultStreamEnd
                 : what == "stream-drop" ? Action::Kind::faultStreamDrop
                                         : Action::Kind::faultClear;
        return {a, Error()};
    }
    if (what == "stream-status" && w.size() > 3)
    {
        // fault stream-status CODE [LENGTH] reason TEXT...
        const auto reasonAt = std::find(w.begin() + 3, w.end(), "reason");
        // "reason" may stand at index 3 or 4, after the code or after the length, and needs at
        // least one word behind it.
        if (reasonAt != w.end() && reasonAt + 1 != w.end() && reasonAt - w.begin() <= 4)
        {
            std::string reason;
            for (auto it = reasonAt + 1; it != w.end(); ++it)
            {
                reason += (reason.empty() ? "" : " ") + *it;
            }
            // The words before "reason" are parsed as a plain stream-status. For "fault
            // stream-status 503 80s reason Too busy" that is the first four words, and the text
            // becomes "Too busy". The call recurses only once, since the first "reason" was cut
            // off, and an error from it is passed on as it is.
            auto withoutReason = faultAction(std::vector<std::string>(w.begin(), reasonAt));
            withoutReason.value.text = std::move(reason);
            return withoutReason;
        }
    }
    if ((what == "status" || what == "stream-status") && (w.size() == 3 || w.size() == 4))
    {
        auto code = parseNumber(w[2]);
        if (code.err || code.value < 100 || code.value > 599 ||
            code.value != std::floor(code.value))
        {
            return {a, makeError("not an HTTP status: '" + w[2] + "'")};
        }
        a.kind = what == "status" ? Action::Kind::faultStatus : Action::Kind::faultStreamStatus;
        a.status = static_cast<int>(code.value);
        if (w.size() == 4)
        {
            auto length = parseDuration(w[3]);
            if (length.err)
            {
                return {a, length.err};
            }
            a.length = length.value;
        }
        return {a, Error()};
    }
    if (what == "bus-restart" && w.size() == 2)
    {
        a.kind = Action::Kind::faultBusRestart;
        return {a, Error()};
    }
    if (what == "raw-id" && w.size() == 3 && (w[2] == "cr" || w[2] == "nul"))
    {
        a.kind = Action::Kind::faultRawId;
        a.text = w[2];
        return {a, Error()};
    }
    if (what == "action-drop" && w.size() <= 4)
    {
        // fault action-drop [reset|comment] [length]
        a.kind = Action::Kind::faultActionDrop;
        // next marks the first unread word. "fault action-drop 20s" skips the optional kind and
        // reads w[2] as the length.
        std::size_t next = 2;
        if (next < w.size() && (w[next] == "reset" || w[next] == "comment"))
        {
            a.text = w[next++];
        }
        if (next < w.size())
        {
            auto length = parseDuration(w[next++]);
            if (length.err)
            {
                return {a, length.err};
            }
            a.length = length.value;
        }
        // A word left over is an error: in "fault action-drop 20s reset" the kind comes too late
        // to be read.
        return {a, next == w.size() ? Error() : usage(w)};
    }
    if (what == "hang" || what == "fail" || what == "huge-reply")
    {
        return requestFault(w);
    }
    if (what == "huge-line" && w.size() == 3)
    {
        auto size = parseSize(w[2]);
        a.kind = Action::Kind::faultHugeLine;
        a.bytes = size.value;
        return {a, size.err};
    }
    if (what == "events-only" && (w.size() == 3 || (w.size() == 5 && w[3] == "every")))
    {
        auto cpu = parseCpu(w[2]);
        a.kind = Action::Kind::faultEventsOnly;
        a.cpu = cpu.value;
        // Without "every" the length stays zero, which stands for the usual period.
        if (cpu.err || w.size() == 3)
        {
            return {a, cpu.err};
        }
        auto period = parseDuration(w[4]);
        a.length = period.value;
        // An explicit zero is refused because it would look the same as no period given.
        return {a, period.err                     ? period.err
                   : a.length <= Duration::zero() ? makeError("a period must be longer than 0")
                                                  : Error()};
    }
    // Faults that last for a given time: "fault socket-off 4s".
    static const std::map<std::string, Action::Kind, std::less<>> timed = {
        {"socket-off", Action::Kind::faultSocketOff},
        {"manager-off", Action::Kind::faultManagerOff},
        {"cert-foreign", Action::Kind::faultCertForeign},
        {"stream-silent", Action::Kind::faultStreamSilent},
        {"stream-end-at-once", Action::Kind::faultStreamEndAtOnce},
        {"close-each", Action::Kind::faultCloseEach},
    };
    // These faults have no one-shot form, so the length is required: "fault socket-off" alone is a
    // usage error.
    if (auto it = timed.find(what); it != timed.end() && w.size() == 3)
    {
        auto length = parseDuration(w[2]);
        a.kind = it->second;
        a.length = length.value;
        return {a, length.err};
    }
    return {a, usage(w)};
}

} // namespace

std::vector<std::string> splitWords(std::string_view line)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : line)
    {
        // Counting '\r' as a separator lets lines with CRLF endings parse the same.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
        {
            if (!cur.empty())
            {
                out.push_back(std::move(cur));
                // A moved-from string has unspecified content, so it must be cleared before the
                // next word is gathered.
                cur.clear();
            }
        }
        else
        {
            cur += c;
        }
    }
    if (!cur.empty())
    {
        out.push_back(std::move(cur));
    }
    return out;
}

Result<Duration> parseDuration(std::string_view text)
{
    double scale = 1.0;
    std::string_view number = text;
    // "ms" must be tried before "s", since "250ms" also ends in "s" and would leave "250m", which
    // is no number. Here it gives 250 * 0.001 = 0.25 s, and "2m" gives 120 s.
    if (text.ends_with("ms"))
    {
        scale = 1e-3;
        number.remove_suffix(2);
    }
    else if (text.ends_with("s"))
    {
        number.remove_suffix(1);
    }
    else if (text.ends_with("m"))
    {
        scale = 60.0;
        number.remove_suffix(1);
    }
    auto v = parseNumber(number);
    // A bare unit such as "s" leaves an empty number and fails too. Zero is accepted, so callers
    // that need a positive length must test for it.
    if (v.err || v.value < 0)
    {
        return {Duration{}, makeError("not a duration: '" + std::string(text) + "'")};
    }
    return {std::chrono::duration_cast<Duration>(std::chrono::duration<double>(v.value * scale)),
            Error()};
}

Result<Action> parseAction(const std::vector<std::string>& w)
{
    Action a;
    if (w.empty())
    {
        return {a, makeError("empty action")};
    }
    const std::string& verb = w[0];
    // Anything that begins with "cpu" goes this way, so "cpux 60" gets the message of parseCpu()
    // rather than the general one.
    if (verb.starts_with("cpu"))
    {
        return cpuAction(w);
    }
    if (verb == "power" && w.size() == 2 && (w[1] == "on" || w[1] == "off"))
    {
        a.kind = w[1] == "on" ? Action::Kind::powerOn : Action::Kind::powerOff;
        return {a, Error()};
    }
    if (verb == "event" && w.size() == 2)
    {
        auto cpu = parseCpu(w[1]);
        a.kind = Action::Kind::event;
        a.cpu = cpu.value;
        return {a, cpu.err};
    }
    if (verb == "fault")
    {
        return faultAction(w);
    }
    if (verb == "flood" && w.size() == 3)
    {
        auto rate = parseNumber(w[1]);
        if (rate.err || rate.value <= 0)
        {
            return {a, makeError("not an event rate: '" + w[1] + "'")};
        }
        auto length = parseDuration(w[2]);
        a.kind = Action::Kind::flood;
        a.value = rate.value;
        a.length = length.value;
        return {a, length.err};
    }
    if (verb == "attr" && w.size() == 4)
    {
        a.kind = Action::Kind::attribute;
        a.manager = w[1];
        a.name = w[2];
        a.text = w[3];
        return {a, Error()};
    }
    if (verb == "manufacturer" && w.size() == 2)
    {
        a.kind = Action::Kind::manufacturer;
        a.text = w[1];
        return {a, Error()};
    }
    if (verb == "threshold" && w.size() == 2)
    {
        auto v = parseNumber(w[1]);
        a.kind = Action::Kind::threshold;
        a.value = v.value;
        return {a, v.err};
    }
    if (verb == "mark" && w.size() >= 2)
    {
        a.kind = Action::Kind::mark;
        for (std::size_t i = 1; i < w.size(); ++i)
        {
            // The words are joined by single spaces, so wider gaps in the original line are lost.
            a.text += (i > 1 ? " " : "") + w[i];
        }
        return {a, Error()};
    }
    return {a, usage(w)};
}

Result<std::vector<Step>> parseScenario(std::string_view text)
{
    std::vector<Step> steps;
    std::size_t lineNo = 0;
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t nl = text.find('\n', start);
        // A last line without a newline ends at the end of the text; start then moves past the end
        // and the loop stops.
        if (nl == std::string_view::npos)
        {
            nl = text.size();
        }
        const std::string_view line = text.substr(start, nl - start);
        start = nl + 1;
        // Counted before blank and comment lines are skipped, so the number in an error is the
        // real line of the file.
        ++lineNo;
        auto words = splitWords(line);
        if (words.empty() || words[0].starts_with("#"))
        {
            continue;
        }
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (words.size() < 3 || words[0] != "at")
        {
            return {{}, makeError(where + "expected 'at <time> <action>'")};
        }
        auto at = parseDuration(words[1]);
        if (at.err)
        {
            return {{}, makeError(where + at.err.text())};
        }
        auto action = parseAction({words.begin() + 2, words.end()});
        // The first bad line rejects the whole file and no steps are returned, so a scenario is
        // not run in part.
        if (action.err)
        {
            return {{}, makeError(where + action.err.text())};
        }
        // Rebuilt from the third word on, so the source holds the action without "at <time>".
        std::string source;
        for (std::size_t i = 2; i < words.size(); ++i)
        {
            source += (i > 2 ? " " : "") + words[i];
        }
        steps.push_back({at.value, std::move(action.value), std::move(source)});
    }
    // The sort must be stable to keep file order among equal times, and due() relies on the order
    // because it stops at the first step that lies ahead.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.at < b.at; });
    return {std::move(steps), Error()};
}

// Step times count from now. Calling it again replaces the steps, and those not yet handed out are
// dropped.
void ScenarioPlayer::start(std::vector<Step> steps, TimePoint now)
{
    steps_ = std::move(steps);
    next_ = 0;
    start_ = now;
}

std::vector<Step> ScenarioPlayer::due(TimePoint now)
{
    std::vector<Step> out;
    // A step is due at its exact time, and a late call returns all it missed. With steps at 1 s, 2
    // s and 5 s, a call 3 s after the start returns the first two and leaves next_ at 2, so
    // neither comes again.
    while (next_ < steps_.size() && start_ + steps_[next_].at <= now)
    {
        out.push_back(steps_[next_++]);
    }
    return out;
}

} // namespace tg::bmcsim
