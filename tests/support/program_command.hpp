#pragma once
// The command line that starts one of our own programs (the service, the
// endpoint runner) from a test. A cross build's programs run on this machine
// under an emulator (qemu-user; there is no binfmt registration to do it
// implicitly): the build compiles its command in as TG_TEST_EMULATOR, words
// separated by spaces, and it goes in front of the program. A native build
// starts the program itself. Build the command before a fork: the child
// only calls execvp(argv()[0], argv()).

#include <sstream>
#include <string>
#include <vector>

namespace tg::testing
{

class ProgramCommand
{
  public:
    ProgramCommand(const std::string& program, const std::vector<std::string>& args)
    {
#ifdef TG_TEST_EMULATOR
        std::istringstream emulator(TG_TEST_EMULATOR);
        for (std::string word; emulator >> word;)
        {
            words_.push_back(word);
        }
#endif
        words_.push_back(program);
        words_.insert(words_.end(), args.begin(), args.end());
        for (auto& w : words_)
        {
            argv_.push_back(w.data());
        }
        argv_.push_back(nullptr);
    }
    ProgramCommand(const ProgramCommand&) = delete;
    ProgramCommand& operator=(const ProgramCommand&) = delete;
    ProgramCommand(ProgramCommand&&) = delete;
    ProgramCommand& operator=(ProgramCommand&&) = delete;
    ~ProgramCommand() = default;

    // Null-terminated, for execvp and posix_spawnp; argv()[0] is the
    // emulator when there is one.
    [[nodiscard]] char* const* argv() const
    {
        return argv_.data();
    }

  private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

} // namespace tg::testing
