#pragma once
// The endpoint's request body for Beast's parser: the body as text, grown as
// its bytes arrive. Beast's own string body reserves the whole declared
// Content-Length before the first byte is read, so a single request that
// declares tens of GiB would throw std::bad_alloc out of the server's
// threads and end the process. Here memory follows what was actually sent.

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace tg
{

struct ArrivingStringBody
{
    using value_type = std::string;

    static std::uint64_t size(const value_type& body)
    {
        return body.size();
    }

    class reader
    {
      public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>& /*header*/, value_type& body) :
            body_(body)
        {
        }

        void init(const boost::optional<std::uint64_t>& /*declaredLength*/,
                  boost::system::error_code& ec)
        {
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec)
        {
            for (const auto b : boost::beast::buffers_range_ref(buffers))
            {
                body_.append(static_cast<const char*>(b.data()), b.size());
            }
            ec = {};
            return boost::beast::buffer_bytes(buffers);
        }

        void finish(boost::system::error_code& ec)
        {
            ec = {};
        }

      private:
        value_type& body_;
    };
};

} // namespace tg
