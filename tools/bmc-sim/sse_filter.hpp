#pragma once
// The $filter of an event-stream subscription, parsed from its decoded text:
//
//   expr    := and ( "or" and )*
//   and     := primary ( "and" primary )*
//   primary := "(" expr ")" | "not" primary | FIELD ( "eq" | "ne" ) VALUE
//   FIELD   := EventType | OriginResource | MessageId
//   VALUE   := 'quoted text' ('' stands for one quote) | a bare word
//
// "and" binds tighter than "or"; keywords are matched without letter case.
// An empty text matches every event. Anything else is a parse error, which
// the service answers with 400.

#include "common/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tg::bmcsim
{

struct EventFacts
{
    std::string eventType;
    std::string originResource;
    std::string messageId;
};

class EventFilter
{
  public:
    struct Node
    {
        enum class Kind
        {
            all,
            andOf,
            orOf,
            notOf,
            eq,
            ne,
        };
        Kind kind = Kind::all;
        std::string field;
        std::string value;
        std::vector<Node> kids;
    };

    static Result<EventFilter> parse(std::string_view text);

    [[nodiscard]] bool matches(const EventFacts& event) const;
    // Every value compared with OriginResource, in the order written.
    [[nodiscard]] std::vector<std::string> originResources() const;

  private:
    Node root_;
};

} // namespace tg::bmcsim
