// Damaged model files: refused with the engine's load error before llama.cpp's loader sees
// them, which ends the process on some of them instead of failing.
#include <gguf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "assistant/assistant_error.h"
#include "llama_test_support.h"
#include "llm/model_file_check.h"

namespace moravel::llm {
namespace {

namespace fs = std::filesystem;
using assistant::AssistantError;

constexpr int kLoaded = 0, kRefused = 1, kOtherError = 2;

// Loads the file in a child process: kLoaded, kRefused (the engine's load error), kOtherError,
// or minus the signal that ended the child.
int loadInChild(const fs::path& file) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int outcome = kOtherError;
        try {
            LlamaModel::load(file, std::make_shared<InferenceCancellation>());
            outcome = kLoaded;
        } catch (const AssistantError& e) {
            if (e.code() == AssistantError::Code::modelLoadFailed) outcome = kRefused;
        } catch (...) {
        }
        ::_exit(outcome);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return kOtherError;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// GGUF's serialised string: a 64-bit little-endian length, then the bytes.
std::string ggufString(std::string_view text) {
    std::string out(8, '\0');
    const std::uint64_t n = text.size();
    std::memcpy(out.data(), &n, 8);
    return out.append(text);
}

// Where the file's tensor data starts: damage before it is damage to metadata.
std::size_t dataOffset(const fs::path& file) {
    gguf_context* gguf = gguf_init_from_file(file.c_str(), {true, nullptr});
    if (gguf == nullptr) return 0;
    const std::size_t offset = gguf_get_data_offset(gguf);
    gguf_free(gguf);
    return offset;
}

class DamagedModel : public testing::TinyModelTest {
protected:
    void SetUp() override {
        TinyModelTest::SetUp();
        fixtures::quietLlamaLog();
        bytes_ = moravel::testing::readFile(model_);
    }
    // The offset of `pattern` in the good file; a test failure when it is not there once.
    std::size_t find(const std::string& pattern) const {
        const std::size_t at = bytes_.find(pattern);
        EXPECT_NE(at, std::string::npos);
        EXPECT_EQ(bytes_.find(pattern, at + 1), std::string::npos);
        return at;
    }
    std::string bytes_;
};

TEST_F(DamagedModel, EachDamageIsRefusedWithTheLoadErrorAndTheProcessLives) {
    ASSERT_EQ(loadInChild(model_), kLoaded);
    ASSERT_EQ(modelFileProblem(model_), std::nullopt);
    const auto key = [&](const std::string& name) { return find(ggufString(name)) + 8 + name.size(); };
    struct Case {
        const char* name;
        std::size_t offset;
        char value;
        const char* problem;  // how the log line names it
    };
    // One byte each. The first three ended the process inside llama.cpp's loader (its token
    // table keeps one id per text and asserts that none repeats); the loader let the others
    // through with a warning or a quiet fallback.
    const Case cases[] = {
        {"a byte token spelled like the one before it", find(ggufString("a") + ggufString("b")) + 17, 'a',
         "token 98 repeats an earlier token's text"},
        {"a merged token spelled like another", find(ggufString("ye") + ggufString("yes")) + 8, 'H',
         "repeats an earlier token's text"},
        {"a zero byte that cuts a token to another's text", find(ggufString("yes")) + 10, '\0',
         "repeats an earlier token's text"},
        {"a special token id past the table", key("tokenizer.ggml.bos_token_id") + 4 + 3, '\x7f',
         "tokenizer.ggml.bos_token_id is outside the token table"},
        {"a token type no loader knows", key("tokenizer.ggml.token_type") + 4 + 4 + 8, '\x09',
         "token 0 has an unknown type"},
        {"a merge without its space", find(ggufString("H e")) + 9, 'X', "merge 0 is not two tokens"},
        {"a merge of a token the table lacks", find(ggufString("H e")) + 10, '\x01',
         "merge 0 names a token the table lacks"},
    };
    const auto writeDamaged = [&](const Case& c) {
        std::string damaged = bytes_;
        EXPECT_LT(c.offset, damaged.size());
        if (c.offset < damaged.size()) damaged[c.offset] = c.value;
        const fs::path file = dir_ / "damaged.gguf";
        writeBytes(file, damaged);
        return file;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = writeDamaged(c);
        const auto problem = modelFileProblem(file);
        ASSERT_TRUE(problem.has_value());
        EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        EXPECT_EQ(loadInChild(file), kRefused);
    }
    // And in this process, which goes on. After every fork: a child forked while a thread that a
    // load left behind holds a lock can hang on it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(LlamaModel::load(writeDamaged(c), std::make_shared<InferenceCancellation>()), AssistantError);
    }
}

// A tensor that reaches past the end of the file is refused before any loader maps it.
TEST_F(DamagedModel, TruncatedTensorDataIsRefused) {
    const fs::path file = dir_ / "short.gguf";
    writeBytes(file, bytes_.substr(0, bytes_.size() - 1));
    const auto problem = modelFileProblem(file);
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find("lies past the end of the file"), std::string::npos) << *problem;
    EXPECT_EQ(loadInChild(file), kRefused);
}

TEST_F(DamagedModel, RandomSingleByteDamagesNeverEndTheProcess) {
    const std::size_t metadata = dataOffset(model_);
    ASSERT_GT(metadata, 0u);
    std::mt19937 random(20261217);
    const fs::path file = dir_ / "damaged.gguf";
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        std::string damaged = bytes_;
        const std::size_t offset = std::uniform_int_distribution<std::size_t>(0, metadata - 1)(random);
        const auto value = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random) ^
                                             static_cast<unsigned char>(damaged[offset]));
        damaged[offset] = value;
        writeBytes(file, damaged);
        const int outcome = loadInChild(file);
        EXPECT_TRUE(outcome == kLoaded || outcome == kRefused)
            << "byte " << offset << " set to " << static_cast<int>(static_cast<unsigned char>(value))
            << ": outcome " << outcome;
        refused += outcome == kRefused;
    }
    // Some damages land on what the check refuses.
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace moravel::llm
