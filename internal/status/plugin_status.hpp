#pragma once
// The plugin status: one process-wide text that tells the user what the
// plug-in is doing. It starts as "NOT-CONFIGURED"; every read and write takes
// its lock, and writers replace it whole.

#include <mutex>
#include <string>

namespace tg
{

inline constexpr const char* kInitialPluginStatus = "NOT-CONFIGURED";

class PluginStatus
{
  public:
    [[nodiscard]] std::string get() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    void set(std::string text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = std::move(text);
    }
    // Replaces every quotation mark by an apostrophe, stores the result back
    // and returns a copy of it, all under one hold of the lock.
    std::string replaceQuotesAndGet()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (char& c : text_)
        {
            if (c == '"')
            {
                c = '\'';
            }
        }
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::string text_ = kInitialPluginStatus;
};

// The process-wide plugin status.
PluginStatus& pluginStatus();

} // namespace tg
