// Recursive-descent parser and evaluator of the subscription $filter.
#include "sse_filter.hpp"

#include <boost/beast/core/string.hpp>

#include <cctype>
#include <optional>

namespace tg::bmcsim
{
namespace
{

// Turns $filter text into a tree of nodes and tests events against that tree. EventFilter::parse()
// has tokenize() cut the text up, then hands the tokens to Parser, which descends from expr()
// through conjunction() and primary() to comparison(), all moving the one cursor pos_. An error
// comes back up in the err half of a Result, so each level checks it before using the value. The
// finished tree lands in root_, which matches() and originResources() walk recursively without
// changing it.
struct Token
{
    enum class Kind
    {
        open,
        close,
        word,
        quoted,
    };
    Kind kind = Kind::word;
    std::string text;
};

Result<std::vector<Token>> tokenize(std::string_view s)
{
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < s.size())
    {
        const char c = s[i];
        // The cast matters because isspace() is undefined for negative char values, which bytes
        // above 0x7F can be.
        if (std::isspace(static_cast<unsigned char>(c)) != 0)
        {
            ++i;
        }
        else if (c == '(' || c == ')')
        {
            out.push_back({c == '(' ? Token::Kind::open : Token::Kind::close, std::string(1, c)});
            ++i;
        }
        else if (c == '\'')
        {
            std::string text;
            ++i;
            bool closed = false;
            while (i < s.size())
            {
                if (s[i] == '\'')
                {
                    // Looks one character ahead before taking a quote as the end, so 'a''b' yields
                    // the text a'b.
                    if (i + 1 < s.size() && s[i + 1] == '\'')
                    {
                        text += '\'';
                        i += 2;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                text += s[i++];
            }
            if (!closed)
            {
                return {{}, makeError("unterminated quoted value in $filter")};
            }
            out.push_back({Token::Kind::quoted, std::move(text)});
        }
        else
        {
            std::string text;
            // A word also ends at a parenthesis or a quote, so no space is needed there:
            // not(EventType eq'x') gives not, (, EventType, eq, x and ). The first character has
            // already failed those tests, so the word is never empty and i moves on.
            while (i < s.size() && s[i] != '(' && s[i] != ')' && s[i] != '\'' &&
                   std::isspace(static_cast<unsigned char>(s[i])) == 0)
            {
                text += s[i++];
            }
            out.push_back({Token::Kind::word, std::move(text)});
        }
    }
    return {std::move(out), Error()};
}

// Quoted tokens do not count as keywords, so a quoted 'or' stays a plain value.
bool keyword(const Token& t, std::string_view word)
{
    return t.kind == Token::Kind::word && boost::beast::iequals(t.text, word);
}

class Parser
{
  public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    Result<EventFilter::Node> parseAll()
    {
        auto [node, err] = expr(0);
        if (err)
        {
            return {{}, err};
        }
        // Catches whatever follows a complete expression: in "EventType eq a b" the tree ends
        // after a, and b is reported.
        if (pos_ != tokens_.size())
        {
            return {{}, makeError("unexpected '" + tokens_[pos_].text + "' in $filter")};
        }
        return {std::move(node), Error()};
    }

  private:
    using Node = EventFilter::Node;
    // Bounds the recursion on nested input. Each parenthesis or "not" adds one level; depth 32 is
    // still accepted and 33 is refused. This also limits how deep evaluate() and collectOrigins()
    // recurse later.
    static constexpr int kMaxDepth = 32;

    // The pointer stays good after pos_ advances, because tokens_ is not changed while parsing;
    // comparison() relies on this when it reads op again at its end.
    [[nodiscard]] const Token* peek() const
    {
        return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr;
    }

    Result<Node> expr(int depth)
    {
        return chain(depth, "or", Node::Kind::orOf, &Parser::conjunction);
    }
    Result<Node> conjunction(int depth)
    {
        return chain(depth, "and", Node::Kind::andOf, &Parser::primary);
    }

    // Gathers operands joined by one operator into a single flat node: "A or B or C" becomes one
    // orOf with three kids. The next argument is the tighter-binding level that reads each
    // operand, which is how "and" gets its precedence over "or".
    Result<Node> chain(int depth, std::string_view word, Node::Kind kind,
                       Result<Node> (Parser::*next)(int))
    {
        auto first = (this->*next)(depth);
        if (first.err)
        {
            return first;
        }
        Node joined;
        joined.kind = kind;
        joined.kids.push_back(std::move(first.value));
        while (peek() != nullptr && keyword(*peek(), word))
        {
            ++pos_;
            auto more = (this->*next)(depth);
            if (more.err)
            {
                return more;
            }
            joined.kids.push_back(std::move(more.value));
        }
        // A lone operand is passed up as it is, so a single comparison is not wrapped in an orOf
        // and an andOf node.
        if (joined.kids.size() == 1)
        {
            return {std::move(joined.kids.front()), Error()};
        }
        return {std::move(joined), Error()};
    }

    Result<Node> primary(int depth)
    {
        if (depth > kMaxDepth)
        {
            return {{}, makeError("$filter nested too deeply")};
        }
        const Token* t = peek();
        if (t == nullptr)
        {
            return {{}, makeError("$filter ends too early")};
        }
        if (t->kind == Token::Kind::open)
        {
            ++pos_;
            auto inner = expr(depth + 1);
            if (inner.err)
            {
                return inner;
            }
            if (peek() == nullptr || peek()->kind != Token::Kind::close)
            {
                return {{}, makeError("missing ')' in $filter")};
            }
            ++pos_;
            return inner;
        }
        // Takes just one primary, so "not A and B" means (not A) and B. Calling primary() again
        // lets "not not A" work, at one depth level each.
        if (keyword(*t, "not"))
        {
            ++pos_;
            auto inner = primary(depth + 1);
            if (inner.err)
            {
                return inner;
            }
            Node n;
            n.kind = Node::Kind::notOf;
            n.kids.push_back(std::move(inner.value));
            return {std::move(n), Error()};
        }
        return comparison();
    }

    // Indexes tokens_ directly, so the caller must have checked that a token remains, as primary()
    // does. Property names must match in exact case, unlike eq and ne.
    Result<Node> comparison()
    {
        const Token& field = tokens_[pos_];
        if (field.kind != Token::Kind::word ||
            (field.text != "EventType" && field.text != "OriginResource" &&
             field.text != "MessageId"))
        {
            return {{}, makeError("unknown property '" + field.text + "' in $filter")};
        }
        ++pos_;
        const Token* op = peek();
        if (op == nullptr || (!keyword(*op, "eq") && !keyword(*op, "ne")))
        {
            return {{}, makeError("expected eq or ne after " + field.text + " in $filter")};
        }
        ++pos_;
        const Token* value = peek();
        // Any word will do as the value, even a keyword: in "EventType eq and" the value is "and".
        if (value == nullptr ||
            (value->kind != Token::Kind::quoted && value->kind != Token::Kind::word))
        {
            return {{}, makeError("missing value after " + field.text + " in $filter")};
        }
        ++pos_;
        Node n;
        n.kind = keyword(*op, "eq") ? Node::Kind::eq : Node::Kind::ne;
        n.field = field.text;
        n.value = value->text;
        return {std::move(n), Error()};
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
};

const std::string& factOf(const EventFacts& e, const std::string& field)
{
    if (field == "EventType")
    {
        return e.eventType;
    }
    if (field == "OriginResource")
    {
        return e.originResource;
    }
    // Falls through to messageId for any other name, which is enough because comparison() admits
    // just three property names.
    return e.messageId;
}

// Stops at the first kid that settles an andOf or orOf. The notOf case needs exactly one kid,
// which primary() provides.
bool evaluate(const EventFilter::Node& n, const EventFacts& e)
{
    using Kind = EventFilter::Node::Kind;
    switch (n.kind)
    {
        case Kind::all:
            return true;
        case Kind::andOf:
            for (const auto& k : n.kids)
            {
                if (!evaluate(k, e))
                {
                    return false;
                }
            }
            return true;
        case Kind::orOf:
            for (const auto& k : n.kids)
            {
                if (evaluate(k, e))
                {
                    return true;
                }
            }
            return false;
        case Kind::notOf:
            return !evaluate(n.kids.front(), e);
        case Kind::eq:
            return factOf(e, n.field) == n.value;
        case Kind::ne:
            return factOf(e, n.field) != n.value;
    }
    return false;
}

// Visits a node before its kids and the kids in stored order, which gives the order of the text.
// Values under ne or "not" are collected too, and duplicates stay.
void collectOrigins(const EventFilter::Node& n, std::vector<std::string>& out)
{
    if ((n.kind == EventFilter::Node::Kind::eq || n.kind == EventFilter::Node::Kind::ne) &&
        n.field == "OriginResource")
    {
        out.push_back(n.value);
    }
    for (const auto& k : n.kids)
    {
        collectOrigins(k, out);
    }
}

} // namespace

Result<EventFilter> EventFilter::parse(std::string_view text)
{
    auto [tokens, err] = tokenize(text);
    if (err)
    {
        return {{}, err};
    }
    EventFilter f;
    // Text that is empty or all whitespace leaves root_ at its default Kind::all. Parser would
    // instead report that the filter ends too early.
    if (tokens.empty())
    {
        return {std::move(f), Error()};
    }
    auto parsed = Parser(std::move(tokens)).parseAll();
    if (parsed.err)
    {
        return {{}, parsed.err};
    }
    f.root_ = std::move(parsed.value);
    return {std::move(f), Error()};
}

bool EventFilter::matches(const EventFacts& event) const
{
    return evaluate(root_, event);
}

std::vector<std::string> EventFilter::originResources() const
{
    std::vector<std::string> out;
    collectOrigins(root_, out);
    return out;
}

} // namespace tg::bmcsim
