#pragma once
// Faults that earlier versions of the service had, put back on demand so
// that the simulation can show it would catch each of them. Only a build of
// the protection made for that purpose (TG_MUTATIONS defined: the
// simulation's mutation program) has them. In every other build
// TG_MUTATION(name) is the constant false and the code it guards is gone.

#ifdef TG_MUTATIONS

#include <string_view>

namespace tg::mutation
{

enum class Mutation
{
    none,
    oneSilenceClock,          // a stream path of either CPU restarts both silence clocks
    greaterThanLimit,         // '>' where the limit is '>='
    commentHoldsForceOff,     // the ForceOff is sent only after a comment that succeeded
    postSentAgain,            // a POST whose connection dropped is sent again
    nonsenseTemperature,      // 1e400 and other non-measurements read as temperatures
    replyWaitedForever,       // no exchange deadline (applied by the simulated transport)
    confirmLate,              // a due confirming read waits for the next text or fallback read
    silenceClock70,           // a watched CPU's silence clock runs 70 s instead of 60 s
    forceOffUnauthorizedKept, // a ForceOff refused with 401 is not sent again with a fresh token
    exchangeDeadline20,       // an exchange deadline of 20 s (applied by the simulated transport)
    ageFromAsk,               // the health record counts a reading's age from the ask
    hysteresisReadOnce,     // the hysteresis read once at start; a new one stored later is ignored
    coolConfirmDropsAll,    // a confirming reading under the limit drops every CPU's dwell
    failedPowerReadHostOff, // a failed power read taken for the host off
    clientPostSentAgain,    // the client sends a POST again when its reused connection failed
                            // after the request was written, before any reply byte
};

// The mutation in force in this process (none unless set).
bool active(Mutation m);
void activate(Mutation m);
// Its name, as the mutation program takes it.
const char* name(Mutation m);
bool parse(std::string_view text, Mutation& out);

} // namespace tg::mutation

#define TG_MUTATION(m) (::tg::mutation::active(::tg::mutation::Mutation::m))

#else

#define TG_MUTATION(m) false

#endif
