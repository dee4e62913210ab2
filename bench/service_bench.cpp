// The service benchmark: the real thermal-guard binary in the end-to-end
// world (private bus, fake controller over TLS on its Unix socket), measured
// from outside, and the one table of every figure of the run, the event
// stream reader's throughput (read from the reader benchmark's JSON) included.
//
//   bench_service [--sse-json FILE] [--samples N] [--events N]
//                 [--idle-seconds S] [--load-seconds S]
//
// Figures, each beside its goal:
//  - event -> forced power-off latency with hysteresis 0: from the moment the
//    controller's connection takes an over-limit event to write it (not when
//    the benchmark queued it: that hand-off is the fake controller's own) to
//    the reset request reaching the controller, one fresh service process per sample (a power-off
//    is followed by a 30 s wait) that first handled a few events below the limit, against a floor
//    client that makes the same four requests over a warm connection, the samples interleaved;
//  - start-up: exec -> endpoint answering, exec -> first event-stream request;
//  - resident memory and threads after start-up and after N events;
//  - idle cost while monitoring: context switches and system calls per second,
//    sampled within the first 60 s of stream silence, before the reading
//    watchdog's fallback reads (two GETs a minute per watched CPU) begin, so
//    they are not counted (keep --idle-seconds under about 50);
//  - endpoint throughput and latency with 8 and 64 keep-alive connections.

#include "endpoint_load.hpp"
#include "httpclient/http_client.hpp"
#include "httpclient/https_unix_client.hpp"
#include "proc_stats.hpp"
#include "report_table.hpp"
#include "request_watch.hpp"
#include "service_world.hpp"
#include "sse_figures.hpp"
#include "stats.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

namespace tg::bench
{
namespace
{

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test::kCpu1Sensor;

constexpr const char* kStatusPath = "/kovra/plugins/Plugin.Integrated.5307-aa103/status";
constexpr const char* kConfigPath = "/kovra/plugins/Plugin.Integrated.5307-aa103/config";
constexpr const char* kResetTarget =
    "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";
constexpr const char* kCommentTarget =
    "/redfish/v1/Managers/Kovra.Embedded.1/Oem/Orlo/OrloTQService/Actions/"
    "OrloTQService.InsertCommentInTQLog";
constexpr const char* kShutdownBody =
    R"({"Comment":"CPU temperature above DLC cooling limit. System shutdown initiated."})";
constexpr const char* kResetBody = R"({"ResetType":"ForceOff"})";
// KiB per MiB: the samples are in KiB, so 8192 becomes 8 MiB.
constexpr double kMiB = 1024.0;

// Defaults for a run without arguments; parseOptions() overwrites them and checks the ranges.
struct Options
{
    std::string sseJson;
    int samples = 30;
    int events = 10000;
    int idleSeconds = 5;
    int loadSeconds = 3;
};

double ms(Steady::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Steady time as a plain integer, so that the request handler can store it in an atomic and
// startFresh() can subtract its own reading of the same clock.
long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
        .count();
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// One server-sent event: an id line, a data line and the blank line that ends it. Several of them
// can be joined into a single write.
std::string eventChunk(long long id)
{
    return "id: " + std::to_string(id) + "\ndata: " + test::sensorEventData(kCpu1Sensor) + "\n\n";
}

// Needs the exact target, and finds only requests recorded since the last clearing.
bool sawRequestTo(fakebmc::FakeController& bmc, const std::string& target)
{
    for (const auto& r : bmc.requests())
    {
        if (r.target == target)
        {
            return true;
        }
    }
    return false;
}

// One service process with a stream of its own, started from exec and
// followed until it monitors (subscribed, monitoring announced).
struct Started
{
    // Set only when the endpoint answered 200, the stream was requested and the comment request
    // was seen, all before the deadline.
    bool ok = false;
    double toEndpointMs = 0;
    double toStreamMs = 0;
    std::shared_ptr<fakebmc::Stream> stream;
};

// Installs a handler with a new stream, starts the service and polls from outside for the two
// start-up moments. The caller must pass the result to stopService() even when ok is false, since
// the process may be running.
Started startFresh(test::ServiceWorld& world)
{
    Started st;
    st.stream = std::make_shared<fakebmc::Stream>();
    // Shared, because the handler holding it stays installed after this function returns. Zero
    // means that no stream request has come yet.
    auto streamAt = std::make_shared<std::atomic<long long>>(0);
    world.bmc().setHandler(
        [stream = st.stream, streamAt](const fakebmc::RecordedRequest& r)
        {
            if (r.target.rfind("/redfish/v1/SSE", 0) == 0)
            {
                long long none = 0;
                // Succeeds only while the value is still 0, so a reconnect cannot replace the time
                // of the first stream request.
                streamAt->compare_exchange_strong(none, nowNs());
                return fakebmc::Reply::eventStream(stream);
            }
            return fakebmc::Reply::plain(404);
        });
    // The previous process left its own comment request in the record; without clearing,
    // sawRequestTo() would report this one as monitoring too early.
    world.bmc().clearRequests();
    std::error_code ec;
    std::filesystem::remove(world.endpointSocket(), ec); // a killed service leaves its socket
    const std::string socket = world.endpointSocket().string();

    const auto t0 = Steady::now();
    const long long t0ns = nowNs();
    world.startService();
    // One deadline covers both loops. If the endpoint uses it up, the second loop does not run and
    // ok stays false.
    const auto deadline = t0 + 30s;
    while (Steady::now() < deadline)
    {
        // getOnce() gives 0 while nothing listens yet, so refused connections simply lead to
        // another try. The sleep below sets the resolution of this figure at about half a
        // millisecond.
        if (getOnce(socket, kStatusPath) == 200)
        {
            st.toEndpointMs = ms(Steady::now() - t0);
            break;
        }
        std::this_thread::sleep_for(500us);
    }
    while (Steady::now() < deadline)
    {
        // The comment request is the sign that monitoring was announced; the stream request alone
        // comes too early to start measuring.
        if (streamAt->load() != 0 && sawRequestTo(world.bmc(), kCommentTarget))
        {
            // Uses the time stored by the handler and not the time of this poll, so the 2 ms sleep
            // does not blur the figure.
            st.toStreamMs = static_cast<double>(streamAt->load() - t0ns) / 1e6;
            st.ok = st.toEndpointMs > 0;
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    return st;
}

// Kills without a chance to clean up, then waits for the exit so that the next process does not
// overlap this one. The stream is aborted last, after its reader is gone.
void stopService(test::ServiceWorld& world, Started& st)
{
    world.killService(SIGKILL);
    world.waitExit(10s);
    if (st.stream)
    {
        st.stream->abort();
    }
}

// Shortens each request to its method and last path part, as in "POST ComputerSystem.Reset", so
// that sequences can be compared and printed as one string. A target without a slash is kept
// whole, because npos + 1 is 0.
std::string methodsAndTargets(const std::vector<fakebmc::RecordedRequest>& reqs)
{
    std::string out;
    for (const auto& r : reqs)
    {
        out +=
            (out.empty() ? "" : ", ") + r.method + " " + r.target.substr(r.target.rfind('/') + 1);
    }
    return out;
}

// The four requests of a shutdown decision, made by the smallest client we
// have, over a warm connection.
class FloorClient
{
  public:
    explicit FloorClient(std::unique_ptr<HttpsUnixClient> client) : client_(std::move(client)) {}

    // True only for a 2xx status with the body read to its end, so each request of the sequence
    // waits for the whole reply before it. An empty body marks a request without one.
    bool exchange(const std::string& method, const std::string& target, const std::string& body)
    {
        auto [req, err] = newRequest(method, target, body, !body.empty());
        if (err)
        {
            return false;
        }
        req.setHeader("Authorization", "Bearer tok-1");
        req.setHeader("Accept", "application/json");
        req.setHeader("Content-Type", "application/json");
        auto [res, sendErr] = client_->send(req);
        if (sendErr)
        {
            return false;
        }
        auto [text, readErr] = readAll(*res.body);
        return !readErr && res.status / 100 == 2;
    }

    // Stops at the first failure, so the reset is sent only after the three requests before it
    // have succeeded.
    bool shutdownSequence()
    {
        return exchange("GET", kCpu1Sensor, {}) && exchange("GET", kCpu1Sensor, {}) &&
               exchange("POST", kCommentTarget, kShutdownBody) &&
               exchange("POST", kResetTarget, kResetBody);
    }

  private:
    std::unique_ptr<HttpsUnixClient> client_;
};

// Below-limit events before the measured one, so that the measured event
// takes a path the process has run before (as the floor's warm client does).
constexpr int kWarmUpEvents = 3;

// Runs events through the service and waits for one sensor read for each, up to 10 s. It clears
// the record first, to count only its own reads, and leaves them in it; the caller has to clear
// them before measuring.
void warmEventPath(test::ServiceWorld& world, fakebmc::Stream& stream, int events)
{
    world.bmc().clearRequests();
    for (int k = 0; k < events; ++k)
    {
        // Queued before any event is written, so that each read finds its answer waiting. A
        // reading of 40 is well below the limit of 92 that run() sets up.
        world.bmc().queueReply(kCpu1Sensor, fakebmc::Reply::json(R"({"Reading":40})"));
    }
    for (int k = 0; k < events; ++k)
    {
        // Ids from 100 stay apart from those of the measured events, which start at 1000.
        stream.write(eventChunk(100 + k));
    }
    const auto deadline = Steady::now() + 10s;
    while (world.requestsTo(kCpu1Sensor).size() < static_cast<std::size_t>(events) &&
           Steady::now() < deadline)
    {
        std::this_thread::sleep_for(2ms);
    }
    // The read being recorded does not mean that the service has dealt with its reply; this gives
    // it time to return to waiting.
    std::this_thread::sleep_for(50ms);
}

// Times in milliseconds. The vectors can differ in length, because a failed step adds nothing to
// its own list, so equal indexes need not belong to the same sample.
struct LatencyFigures
{
    std::vector<double> service;
    std::vector<double> floor;
    std::vector<double> toFirstRead; // the event's way through stream, listener and queue
    std::vector<double> toEndpoint;
    std::vector<double> toStream;
    int failures = 0;
    int otherSequences = 0;
    std::string otherSequence;
};

// Each round measures one fresh service process and then the floor client, so that both meet
// similar machine load. A service that fails to start skips the floor's turn as well.
LatencyFigures measureLatency(test::ServiceWorld& world, FloorClient& floor, int samples)
{
    LatencyFigures f;
    // The expected order, built with the same function as the observed one; only method and target
    // matter, so the other fields stay empty.
    const std::string want = methodsAndTargets({{"GET", kCpu1Sensor, {}, {}, 0, {}},
                                                {"GET", kCpu1Sensor, {}, {}, 0, {}},
                                                {"POST", kCommentTarget, {}, {}, 0, {}},
                                                {"POST", kResetTarget, {}, {}, 0, {}}});
    floor.shutdownSequence(); // warms the floor's connection
    for (int i = 0; i < samples; ++i)
    {
        Started st = startFresh(world);
        if (!st.ok)
        {
            ++f.failures;
            stopService(world, st);
            continue;
        }
        f.toEndpoint.push_back(st.toEndpointMs);
        f.toStream.push_back(st.toStreamMs);
        // Let the loop settle in its wait for the queue after the announcement,
        // then warm the event path with events whose reading is below the limit.
        std::this_thread::sleep_for(150ms);
        warmEventPath(world, *st.stream, kWarmUpEvents);
        // Must come before the watches are created: the warm-up reads have the same target and
        // would trigger firstRead at once.
        world.bmc().clearRequests();
        {
            // Both watches live in this block, so their threads are joined before the record is
            // read for the sequence and cleared for the floor.
            RequestWatch firstRead(world.bmc(), kCpu1Sensor);
            RequestWatch watch(world.bmc(), kResetTarget);
            const auto t0 = Steady::now();
            st.stream->write(eventChunk(1000 + i));
            if (auto t1 = watch.wait(15s))
            {
                // Starts the clock at the moment the connection took the event, and falls back to
                // the time before the write when no such moment is known.
                const auto written = st.stream->lastWriteTaken().value_or(t0);
                f.service.push_back(ms(*t1 - written));
                // Does not wait: the read comes before the reset in the expected sequence. If its
                // time is not there yet, only this part of the sample is left out.
                if (auto tr = firstRead.wait(0ms))
                {
                    f.toFirstRead.push_back(ms(*tr - written));
                }
            }
            else
            {
                ++f.failures;
            }
        }
        std::this_thread::sleep_for(20ms); // the reply to the reset is on its way
        const std::string got = methodsAndTargets(world.bmc().requests());
        // Counts deviations without dropping the latency sample. Only the latest differing
        // sequence is kept, for the report.
        if (got != want)
        {
            ++f.otherSequences;
            f.otherSequence = got;
        }
        stopService(world, st);

        // Removes the service's reset request, which the new watch would otherwise take for the
        // floor's.
        world.bmc().clearRequests();
        RequestWatch watch(world.bmc(), kResetTarget);
        const auto t0 = Steady::now();
        const bool ok = floor.shutdownSequence();
        // The sequence has already returned, so the watch only has to catch up with the record;
        // the 5 s matter when the reset never arrived.
        auto t1 = watch.wait(5s);
        if (ok && t1)
        {
            f.floor.push_back(ms(*t1 - t0));
        }
    }
    return f;
}

// Results for one process followed through start-up, idling, events and load. When ok is false the
// rest holds no usable figures.
struct SteadyFigures
{
    bool ok = false;
    ProcSample afterStart;
    ProcSample idleFrom;
    ProcSample idleTo;
    std::optional<StraceSummary> strace;
    // Used both as the attach time and as the divisor for the rate in addSteady(), so the two
    // cannot drift apart.
    int straceSeconds = 3;
    ProcSample afterEvents;
    double eventsSeconds = 0;
    std::size_t eventsHandled = 0;
    LoadResult load8;
    LoadResult load64;
    ProcSample afterLoad;
};

// Every phase uses the same process, so the order matters: idle comes before the events and the
// load, and each memory sample shows the effect of all phases up to it.
SteadyFigures measureSteadyState(test::ServiceWorld& world, const Options& o)
{
    SteadyFigures f;
    world.setReading(kCpu1Sensor, 40); // below the limit: events end in a reading only
    Started st = startFresh(world);
    if (!st.ok)
    {
        stopService(world, st);
        return f;
    }
    const pid_t pid = world.servicePid();
    std::this_thread::sleep_for(300ms);
    f.afterStart = sampleProcess(pid);

    // A sample of its own opens the idle interval, so the work of taking afterStart falls outside
    // it.
    f.idleFrom = sampleProcess(pid);
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    f.idleTo = sampleProcess(pid);
    // Runs after the idle interval is closed, because tracing stops the process at each call and
    // would add context switches to the idle figure.
    f.strace = straceSummary(pid, std::chrono::seconds(f.straceSeconds));

    // The loop below counts every request on record, so it has to start from an empty one.
    world.bmc().clearRequests();
    const auto t0 = Steady::now();
    constexpr int kPerChunk = 100;
    for (int i = 0; i < o.events; i += kPerChunk)
    {
        std::string chunk;
        // The bound trims the last chunk: 250 events go out as 100, 100 and 50.
        for (int k = i; k < std::min(o.events, i + kPerChunk); ++k)
        {
            chunk += eventChunk(1000 + k);
        }
        st.stream->write(std::move(chunk));
    }
    const auto deadline = t0 + 120s;
    // An event counts as handled when its sensor read arrives. After 120 s the wait ends, and the
    // rate uses however many came.
    while (world.bmc().requestCount() < static_cast<std::size_t>(o.events) &&
           Steady::now() < deadline)
    {
        std::this_thread::sleep_for(2ms);
    }
    f.eventsSeconds = std::chrono::duration<double>(Steady::now() - t0).count();
    f.eventsHandled = world.bmc().requestCount();
    world.bmc().clearRequests();
    // Lets the service come to rest before its memory is sampled.
    std::this_thread::sleep_for(300ms);
    f.afterEvents = sampleProcess(pid);

    const std::string socket = world.endpointSocket().string();
    const auto window = std::chrono::milliseconds(o.loadSeconds * 1000);
    // The two runs follow each other on the same process, so afterLoad reflects both.
    f.load8 = runLoad(socket, kStatusPath, 8, window);
    f.load64 = runLoad(socket, kStatusPath, 64, window);
    f.afterLoad = sampleProcess(pid);
    f.ok = true;
    stopService(world, st);
    return f;
}

// from must not exceed to, as the difference is unsigned. A count going from 100 to 110 over 5 s
// gives 2; samples without time between them give 0.
double perSecond(std::uint64_t from, std::uint64_t to, const ProcSample& a, const ProcSample& b)
{
    const double s = std::chrono::duration<double>(b.at - a.at).count();
    return s > 0 ? static_cast<double>(to - from) / s : 0;
}

// Without a file name, or when no figures come back from it, the table gets a "not measured" row,
// so the section is never empty.
void addSse(Table& t, const Options& o)
{
    t.section("event stream reader (in-process, one core)");
    const auto figures = o.sseJson.empty() ? std::vector<SseFigure>{} : readSseFigures(o.sseJson);
    if (figures.empty())
    {
        t.add({"SSE reader throughput", "not measured", "beside its floor",
               "no reader benchmark output"});
    }
    for (const auto& s : figures)
    {
        t.add({"SSE reader " + s.input,
               fmtText("%.0f MB/s, %.0f events/s", s.readerMBps, s.readerEventsPerSec),
               fmtText("floor %.0f MB/s", s.floorMBps),
               fmtText("%.2f x the floor's speed",
                       s.floorMBps > 0 ? s.readerMBps / s.floorMBps : 0)});
    }
}

// Writes the latency section and then the start-up section, as both come from the same processes.
// The sample count in the first row covers successes only; failures stand beside it.
void addLatency(Table& t, const LatencyFigures& f)
{
    t.section(
        fmtText("event -> forced power-off, hysteresis 0 (fresh process per sample, %d events "
                "below the limit first)",
                kWarmUpEvents));
    const Summary svc = summarize(f.service);
    const Summary flo = summarize(f.floor);
    t.add({"service: median / p99", fmtText("%.2f / %.2f ms", svc.median, svc.p99), "-",
           fmtText("%zu samples, %d failed", svc.count, f.failures)});
    t.add({"floor (4 requests, warm conn.)", fmtText("%.2f / %.2f ms", flo.median, flo.p99), "-",
           fmtText("%zu samples, same fake controller", flo.count)});
    const Summary rd = summarize(f.toFirstRead);
    t.add({"  of which event -> 1st sensor GET", fmtText("%.2f / %.2f ms", rd.median, rd.p99), "-",
           "TLS write, listener, queue, loop (no floor counterpart)"});
    // Compares medians with medians and p99 with p99. The test avoids a division by zero when the
    // floor has no samples.
    const double rMed = flo.median > 0 ? svc.median / flo.median : 0;
    const double rP99 = flo.p99 > 0 ? svc.p99 / flo.p99 : 0;
    // A service median of 3 ms over a floor of 2 ms is a ratio of 1.5, noted as "MISSED by 15%".
    t.add({"ratio median", fmtText("%.2f", rMed), "<= 1.3", atMost(rMed, 1.3)});
    t.add({"ratio p99", fmtText("%.2f", rP99), "<= 1.3", atMost(rP99, 1.3)});
    // The row appears only when at least one sample deviated, so its absence means that every
    // sequence checked was the expected one.
    if (f.otherSequences > 0)
    {
        t.add({"request sequence differed", fmtText("%d times", f.otherSequences),
               "GET, GET, POST comment, POST reset", "last: " + f.otherSequence});
    }
    t.section("start-up (same processes)");
    const Summary ep = summarize(f.toEndpoint);
    const Summary ss = summarize(f.toStream);
    t.add({"exec -> endpoint answers", fmtText("%.1f / %.1f ms", ep.median, ep.p99), "-",
           "median / p99, polled every 0.5 ms"});
    t.add({"exec -> first SSE request", fmtText("%.1f / %.1f ms", ss.median, ss.p99), "-",
           "median / p99, at the fake controller"});
}

// Adds the memory, idle and endpoint sections. When the service did not start, one "not measured"
// row takes the place of them all.
void addSteady(Table& t, const SteadyFigures& f, const Options& o)
{
    t.section("memory and threads (monitoring, reading below the limit)");
    if (!f.ok)
    {
        t.add({"steady-state figures", "not measured", "-", "the service did not start"});
        return;
    }
    // Shared by the three memory rows, so they have the same goal and layout. For example, 10240
    // KiB shows as 10.00 MiB and "MISSED by 25%". The parts of the note are for information and do
    // not affect the verdict.
    auto rssRow = [&t](const std::string& label, const ProcSample& p)
    {
        const double rss = static_cast<double>(p.rssKiB) / kMiB;
        t.add({label, fmtText("%.2f MiB", rss), "<= 8 MiB",
               atMost(rss, 8) + fmtText("; anon %.2f + file %.2f MiB; Pss %.2f; VmHWM %.2f MiB",
                                        static_cast<double>(p.rssAnonKiB) / kMiB,
                                        static_cast<double>(p.rssFileKiB) / kMiB,
                                        static_cast<double>(p.pssKiB) / kMiB,
                                        static_cast<double>(p.hwmKiB) / kMiB)});
    };
    rssRow("VmRSS after start-up", f.afterStart);
    rssRow(fmtText("VmRSS after %d events", o.events), f.afterEvents);
    rssRow("VmRSS after endpoint load", f.afterLoad);
    t.add({"threads (start / events / load)",
           fmtText("%llu / %llu / %llu", static_cast<unsigned long long>(f.afterStart.threads),
                   static_cast<unsigned long long>(f.afterEvents.threads),
                   static_cast<unsigned long long>(f.afterLoad.threads)),
           "-", "Threads in /proc/PID/status"});
    t.add(
        {fmtText("%d events handled", o.events),
         fmtText("%.0f events/s",
                 f.eventsSeconds > 0 ? static_cast<double>(f.eventsHandled) / f.eventsSeconds : 0),
         "-", fmtText("%zu sensor reads in %.2f s", f.eventsHandled, f.eventsSeconds)});

    t.section(fmtText("idle cost while monitoring, no events (%d s, inside the first 60 s of "
                      "silence: the fallback reads, 2 GETs/min per watched CPU, not counted)",
                      o.idleSeconds));
    // The rate uses the times stored in the samples, so an overlong sleep does not distort it.
    const double cs =
        perSecond(f.idleFrom.contextSwitches, f.idleTo.contextSwitches, f.idleFrom, f.idleTo);
    const double rw =
        perSecond(f.idleFrom.readWriteCalls, f.idleTo.readWriteCalls, f.idleFrom, f.idleTo);
    // The goal is 0, so the verdict is a plain comparison: atMost() would divide by the goal to
    // tell by how much it was missed.
    t.add({"context switches/s", fmtText("%.2f", cs), "0",
           (cs == 0 ? "met" : "MISSED") + std::string("; /proc/PID/task/*/status")});
    t.add({"read/write syscalls/s", fmtText("%.2f", rw), "0",
           (rw == 0 ? "met" : "MISSED") +
               std::string("; syscr+syscw, /proc/PID/task/*/io (read/write family only)")});
    if (f.strace)
    {
        std::string names;
        // The map is ordered by name, which keeps this list in the same order from run to run.
        for (const auto& [name, n] : f.strace->byName)
        {
            names += (names.empty() ? "" : " ") + name + "=" + std::to_string(n);
        }
        const double sc = static_cast<double>(f.strace->calls) / f.straceSeconds;
        // When calls were seen, the note lists each name with its count over the whole attachment,
        // while the figure beside it is per second.
        t.add({"all syscalls/s (strace -f -c)", fmtText("%.2f", sc), "0",
               (sc == 0 ? std::string("met") : "MISSED: " + names) +
                   fmtText("; %d s attached", f.straceSeconds)});
    }
    else
    {
        t.add({"all syscalls/s (strace -f -c)", "not measured", "0",
               "strace missing or could not attach"});
    }

    t.section(fmtText("endpoint GET status, keep-alive, %d s each, generator on the same 2 cores",
                      o.loadSeconds));
    for (const auto* l : {&f.load8, &f.load64})
    {
        // The address tells which result this is, as LoadResult does not carry its connection
        // count.
        const int conns = l == &f.load8 ? 8 : 64;
        t.add({fmtText("%d connections", conns),
               fmtText("%.0f req/s, p50 %.0f us, p99 %.0f us", l->perSecond, l->p50Micros,
                       l->p99Micros),
               ">= 50000 req/s",
               atLeast(l->perSecond, 50000) +
                   fmtText("; %llu failures", static_cast<unsigned long long>(l->failures))});
    }
}

// Reads strict name and value pairs. A missing value or an unknown name fails the whole parse, and
// run() then prints the usage.
bool parseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (i + 1 >= argc)
        {
            return false;
        }
        const std::string v = argv[++i];
        if (a == "--sse-json")
        {
            o.sseJson = v;
        }
        else if (a == "--samples")
        {
            o.samples = std::atoi(v.c_str());
        }
        else if (a == "--events")
        {
            o.events = std::atoi(v.c_str());
        }
        else if (a == "--idle-seconds")
        {
            o.idleSeconds = std::atoi(v.c_str());
        }
        else if (a == "--load-seconds")
        {
            o.loadSeconds = std::atoi(v.c_str());
        }
        else
        {
            return false;
        }
    }
    // atoi gives 0 for text that is not a number, so this check also rejects such values for
    // samples and both durations. Zero events are allowed.
    return o.samples > 0 && o.events >= 0 && o.idleSeconds > 0 && o.loadSeconds > 0;
}

// Prepares the settings, measures latency and then the steady state, and prints the table only at
// the end. Returns 2 for bad arguments, 1 when the preparation fails and 0 otherwise; missed goals
// do not change the exit code.
int run(int argc, char** argv)
{
    Options o;
    if (!parseOptions(argc, argv, o))
    {
        std::fputs("usage: bench_service [--sse-json FILE] [--samples N] [--events N] "
                   "[--idle-seconds S] [--load-seconds S]\n",
                   stderr);
        return 2;
    }
    // Taken before the benchmark adds load of its own, to show how busy the machine already was.
    const std::string loadBefore = loadAverage();
    test::ModelSettings model;
    model.cpu1 = 95; // threshold 97, Intel offset 5: the limit is 92
    test::ServiceWorld world(model);

    // Hysteresis 0 goes to the settings file, which every later process loads.
    {
        Started st = startFresh(world);
        // The reply is expected to begin with the status on a line of its own. A service that did
        // not start leaves it empty, which fails the test below in the same way as a refusal.
        const std::string reply =
            st.ok ? world.curl("POST", kConfigPath, R"({"ThermalPlugin":{"Hysteresis":"0"}})") : "";
        // Stopped before the reply is checked, so the error return leaves no process running
        // either.
        stopService(world, st);
        if (reply.rfind("201\n", 0) != 0)
        {
            std::fprintf(stderr, "bench_service: could not set the hysteresis: %s\n%s\n",
                         reply.c_str(), world.serviceStderr().c_str());
            return 1;
        }
    }
    auto [client, clientErr] =
        HttpsUnixClient::create(world.bmc().socketPath(), world.bmc().caFile());
    if (clientErr)
    {
        std::fprintf(stderr, "bench_service: floor client: %s\n", clientErr.text().c_str());
        return 1;
    }
    FloorClient floor(std::move(client));

    std::fprintf(stderr, "bench_service: %d latency samples...\n", o.samples);
    const LatencyFigures latency = measureLatency(world, floor, o.samples);
    // Being set is enough, whatever the value. The lists go to stderr and stay out of the table on
    // stdout.
    if (std::getenv("TG_BENCH_SAMPLES") != nullptr)
    {
        // Every latency sample, for a look at the spread behind the median and p99.
        auto list = [](const char* name, const std::vector<double>& v)
        {
            std::fprintf(stderr, "%s:", name);
            for (double x : v)
            {
                std::fprintf(stderr, " %.2f", x);
            }
            std::fprintf(stderr, "\n");
        };
        list("service ms", latency.service);
        list("event to first read ms", latency.toFirstRead);
        list("floor ms", latency.floor);
    }
    std::fprintf(stderr, "bench_service: memory, idle cost, %d events, endpoint load...\n",
                 o.events);
    const SteadyFigures steady = measureSteadyState(world, o);

    Table t;
    addSse(t, o);
    addLatency(t, latency);
    addSteady(t, steady, o);
    // Progress and errors go to stderr, so stdout holds just this header and the table. The second
    // load average is read here, after all measurements.
    std::printf("thermal-guard benchmarks (Release). %ld CPUs online; load average before %s, "
                "after %s.\nThe machine is shared with other builds and tests: figures are "
                "noisy, and every process here competes for the same cores.\n\n%s",
                ::sysconf(_SC_NPROCESSORS_ONLN), loadBefore.c_str(), loadAverage().c_str(),
                t.render().c_str());
    return 0;
}

} // namespace
} // namespace tg::bench

int main(int argc, char** argv)
{
    return tg::bench::run(argc, argv);
}
