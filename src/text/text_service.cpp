/*
 * Takes text generation and token counting requests from phones, runs each as a cancellable task
 * on one strand and answers over the phone's channel. A start call hops to the strand, where admit
 * checks the request and the request table gets its entry; the task then leases an engine and runs
 * the model call through runBlocking on the lease's compute resource. The table is the shared
 * state that ties this together: duplicate checks, the bound per phone and both forms of
 * cancelling read it, and these touch it on the strand. A completion handler sends the final
 * answer, removes the entry and releases the admission taken at intake, whatever the outcome.
 */
#include "text/text_service.h"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <string_view>

#include "app/host_log.h"
#include "assistant/assistant_error.h"
#include "runtime/run_blocking.h"
#include "runtime/task.h"

namespace moravel::text {

namespace asio = boost::asio;
using platform::UUID;
using wire::HostError;
using wire::HostErrorCode;

namespace {

constexpr std::string_view duplicateMessage = "Duplicate request.";

double milliseconds(double seconds) { return seconds * 1000; }

// Cuts towards zero, so 12.9 gives "12". Infinity and NaN give "0", because converting them to an
// integer is undefined behaviour.
std::string wholeMilliseconds(double ms) {
    return std::isfinite(ms) ? std::to_string(static_cast<std::int64_t>(std::trunc(ms))) : "0";
}

}  // namespace

// Rethrows the stored exception so that the catch clauses can sort it by type. They are tried from
// top to bottom, so the specific types must stay above std::exception. The pointer must not be
// null, since rethrowing a null one is undefined. A HostError keeps its content and is only tied
// to this request; an AssistantError whose code the wire does not know becomes internal.
HostError makeHostError(const std::exception_ptr& error, const UUID& requestId) {
    try {
        std::rethrow_exception(error);
    } catch (const HostError& hostError) {
        return hostError.forRequest(requestId);
    } catch (const assistant::AssistantError& assistantError) {
        const auto code = wire::parseHostErrorCode(assistantError.phoneErrorCode()).value_or(HostErrorCode::internal);
        return HostError(code, assistantError.errorDescription(), requestId);
    } catch (const std::exception& other) {
        return HostError(HostErrorCode::internal, other.what(), requestId);
    } catch (...) {
        return HostError(HostErrorCode::internal, "Something went wrong on this Mac.", requestId);
    }
}

// Hashes the 16 client bytes followed by the 16 session bytes and keeps the first 16 of the 32
// digest bytes. The order matters: swapping the two ids gives another key, and changing anything
// here makes existing conversations unreachable under their old keys.
UUID conversationKey(const UUID& client, const UUID& session) {
    // A name-based id over both: the same phone and session always meet the same checkpoint.
    std::array<unsigned char, 32> input{};
    const auto& a = client.bytes();
    const auto& b = session.bytes();
    std::copy(a.begin(), a.end(), input.begin());
    std::copy(b.begin(), b.end(), input.begin() + 16);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success only. Going on after a failure would build a key from an
    // unset buffer.
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("conversationKey: SHA-256 failed");
    UUID::Bytes bytes{};
    std::copy(digest, digest + bytes.size(), bytes.begin());
    // The high half of byte 6 holds the UUID version and the top two bits of byte 8 its variant. A
    // digest byte 6 of 0xA7 becomes 0x87, and a byte 8 of 0xFF becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x80);  // version 8: custom
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

assistant::InferenceRequest engineRequest(const wire::HostInferenceRequest& request,
                                          std::optional<UUID> conversation) {
    assistant::InferenceRequest engine;
    engine.system = request.system;
    engine.messages = request.messages;
    engine.settings = request.settings;
    engine.toolDefinitions = request.toolDefinitions;
    engine.conversationID = conversation;
    if (request.turnBlock) engine.turnBlock = assistant::TurnBlock{request.turnBlock->text, request.turnBlock->index};
    return engine;
}

// The constructor is private, so std::make_shared cannot reach it. Creation has to end in a
// shared_ptr because the other methods call shared_from_this. The engines and the board are held
// by reference and must outlive the service.
std::shared_ptr<TextService> TextService::make(HostEngines& engines, app::HostActivity& board,
                                               runtime::Strand executor) {
    return std::shared_ptr<TextService>(new TextService(engines, board, executor));
}

TextService::TextService(HostEngines& engines, app::HostActivity& board, runtime::Strand executor)
    : engines_(engines), board_(board), executor_(executor) {}

// Awaits the intake only, not the reply: it resumes once takeGenerate has returned, while pieces,
// result and errors travel over the channel.
asio::awaitable<void> TextService::startGenerate(wire::HostTextGenerate request,
                                                 std::shared_ptr<link::HostClientChannel> channel) {
    auto self = shared_from_this();
    // The lambda captures nothing and takes all it needs as parameters. Those are stored in the
    // coroutine frame, so the body does not depend on the lambda object staying alive.
    auto intake = [](std::shared_ptr<TextService> self, wire::HostTextGenerate request,
                     std::shared_ptr<link::HostClientChannel> channel) -> asio::awaitable<void> {
        self->takeGenerate(std::move(request), std::move(channel));
        co_return;
    };
    co_await asio::co_spawn(executor_, intake(self, std::move(request), std::move(channel)), asio::use_awaitable);
}

asio::awaitable<void> TextService::startCount(wire::HostTextCount request,
                                              std::shared_ptr<link::HostClientChannel> channel) {
    auto self = shared_from_this();
    auto intake = [](std::shared_ptr<TextService> self, wire::HostTextCount request,
                     std::shared_ptr<link::HostClientChannel> channel) -> asio::awaitable<void> {
        self->takeCount(std::move(request), std::move(channel));
        co_return;
    };
    co_await asio::co_spawn(executor_, intake(self, std::move(request), std::move(channel)), asio::use_awaitable);
}

// Runs on the strand. A true result obliges the caller to release the admission exactly once,
// which the completion handlers do; after false there is nothing to release.
bool TextService::admit(const UUID& requestId, link::HostClientChannel& channel) {
    // Counts take the duplicate test too: a second entry under one id could not be cancelled.
    if (tasks_.contains(requestId)) {
        channel.send(HostError(HostErrorCode::badRequest, std::string(duplicateMessage), requestId));
        return false;
    }
    const UUID client = channel.clientID();
    // Entries stay until their completion handler runs, so cancelled requests still winding down
    // count too. With three entries the fourth request is taken; with four the next is refused.
    if (tasks_.countWhere([&](const UUID&, const UUID& owner) { return owner == client; }) >= requestsPerPhone) {
        channel.send(makeHostError(std::make_exception_ptr(assistant::AssistantError::busy()), requestId));
        return false;
    }
    // Taken last, so that a refusal by the checks above has no admission to give back.
    try {
        engines_.admission().admit();
    } catch (...) {
        channel.send(makeHostError(std::current_exception(), requestId));
        return false;
    }
    return true;
}

void TextService::takeGenerate(wire::HostTextGenerate request, std::shared_ptr<link::HostClientChannel> channel) {
    // The id, and below it the model name, are copied out because the request is moved into the
    // task while the completion handler still needs both.
    const UUID id = request.requestId;
    if (!admit(id, *channel)) return;
    const UUID client = channel->clientID();
    board_.startJob(app::HostActivity::Job{id, client, app::HostActivity::Work::reply,
                                           wire::echoedText(request.modelId),
                                           std::chrono::system_clock::now(), std::nullopt, 0, std::nullopt});
    const std::string modelId = request.modelId;
    auto handle = runtime::TaskHandle::create(executor_);
    tasks_.put(id, client, handle);
    // The handler holds the service and the channel alive until the task has ended. Its three
    // branches differ only in the answer; the clean-up after them is common, so a new branch must
    // not return early.
    runtime::startTask(
        handle, generate(std::move(request), channel, handle.flag()),
        [self = shared_from_this(), id, modelId, channel, handle](std::exception_ptr error, wire::HostTextDone done) {
            // Stays empty after a cancellation or failure, so the board is given figures only for
            // a finished reply.
            std::optional<wire::HostTextDone> summary;
            if (!error) {
                channel->send(done);
                app::hostLog("text " + modelId + ": " + std::to_string(done.promptTokens) + " prompt (" +
                             std::to_string(done.cachedTokens) + " reused), " + std::to_string(done.generatedTokens) +
                             " generated, prefill " + wholeMilliseconds(done.prefillMs) + " ms, decode " +
                             wholeMilliseconds(done.decodeMs) + " ms");
                summary = done;
            } else if (runtime::isCancellation(error)) {
                channel->send(wire::HostTextDone::cancelled(id));
            } else {
                channel->send(makeHostError(error, id));
            }
            self->board_.finishJob(id, summary);
            self->tasks_.removeOwn(id, handle);
            self->engines_.admission().release();
        });
}

// Follows the same steps as takeGenerate but makes no board entry, so its handler has no job to
// finish.
void TextService::takeCount(wire::HostTextCount request, std::shared_ptr<link::HostClientChannel> channel) {
    const UUID id = request.requestId;
    if (!admit(id, *channel)) return;
    auto handle = runtime::TaskHandle::create(executor_);
    tasks_.put(id, channel->clientID(), handle);
    runtime::startTask(handle, count(std::move(request), channel->clientID(), handle.flag()),
                       [self = shared_from_this(), id, channel, handle](std::exception_ptr error, std::int64_t tokens) {
                           if (!error)
                               channel->send(wire::HostTextCounted{id, tokens});
                           else if (runtime::isCancellation(error))
                               channel->send(HostError(HostErrorCode::busy, "Stopped.", id));
                           else
                               channel->send(makeHostError(error, id));
                           self->tasks_.removeOwn(id, handle);
                           self->engines_.admission().release();
                       });
}

asio::awaitable<wire::HostTextDone> TextService::generate(wire::HostTextGenerate request,
                                                          std::shared_ptr<link::HostClientChannel> channel,
                                                          std::shared_ptr<const runtime::CancellationFlag> task) {
    const UUID id = request.requestId;
    const auto conversation = conversationKey(channel->clientID(), request.sessionId);
    auto& board = board_;
    // Captures by reference, which holds because this coroutine's frame stays suspended until
    // withLease is done. The same goes for the lambdas handed to runBlocking.
    auto work = [&](HostEngineLease& lease) -> asio::awaitable<wire::HostTextDone> {
        const auto asked = engineRequest(request.request, conversation);
        // Called on the compute thread for each piece, in order: the board first, then the phone.
        const ChatEngine::PieceHandler onPiece = [&](std::string_view piece) {
            board.notePiece(id);
            channel->send(wire::HostTextDelta{id, std::string(piece)});
        };
        auto& engine = *lease.engine;
        const auto metrics = co_await runtime::runBlocking(
            *lease.compute, [&] { return engine.respond(asked, false, onPiece, task.get()); });
        wire::HostTextDone done;
        done.requestId = id;
        // Hitting the token limit gives length; any other normal end is reported as eos.
        done.stopReason = metrics.endedAtTokenLimit ? wire::HostStopReason::length : wire::HostStopReason::eos;
        done.promptTokens = metrics.promptTokens;
        done.cachedTokens = metrics.reusedPromptTokens;
        done.generatedTokens = metrics.generatedTokens;
        done.prefillMs = milliseconds(metrics.prefillSeconds);
        done.decodeMs = milliseconds(metrics.generationSeconds);
        // Left unset when the engine reports no first-token time, rather than sent as zero.
        if (metrics.timeToFirstTokenSeconds) done.firstTokenMs = milliseconds(*metrics.timeToFirstTokenSeconds);
        done.loadMs = milliseconds(lease.loadSeconds);
        co_return done;
    };
    co_return co_await engines_.withLease(request.modelId, request.request.settings.contextSize, false, work, task,
                                          channel->clientID());
}

// Asks for the lease with the request's own model and context size, as generate does, but passes
// no conversation, so the count is not tied to a session's key.
asio::awaitable<std::int64_t> TextService::count(wire::HostTextCount request, platform::UUID phone,
                                                 std::shared_ptr<const runtime::CancellationFlag> task) {
    auto work = [&](HostEngineLease& lease) -> asio::awaitable<std::int64_t> {
        const auto asked = engineRequest(request.request, std::nullopt);
        auto& engine = *lease.engine;
        co_return co_await runtime::runBlocking(*lease.compute, [&] { return engine.countPromptTokens(asked); });
    };
    co_return co_await engines_.withLease(request.modelId, request.request.settings.contextSize, false, work, task,
                                          phone);
}

// Returns false both for an unknown id and for another phone's request, so a phone cannot tell the
// two apart. True means that cancelling was asked for, not that the task has ended: the entry
// stays, and the id remains a duplicate, until the handler removes it.
asio::awaitable<bool> TextService::cancelRequest(UUID client, UUID requestId) {
    auto self = shared_from_this();
    auto lookup = [](std::shared_ptr<TextService> self, UUID client, UUID requestId) -> asio::awaitable<bool> {
        const auto entry = self->tasks_.find(requestId);
        if (!entry || entry->info != client) co_return false;
        entry->task.cancel();
        co_return true;
    };
    co_return co_await asio::co_spawn(executor_, lookup(self, client, requestId), asio::use_awaitable);
}

// Only signals the tasks. Each one still goes through its own completion handler, which answers,
// removes the entry and releases the admission.
asio::awaitable<void> TextService::cancelClientTasks(UUID client) {
    auto self = shared_from_this();
    auto cancel = [](std::shared_ptr<TextService> self, UUID client) -> asio::awaitable<void> {
        self->tasks_.cancelWhere([&](const UUID&, const UUID& owner) { return owner == client; });
        co_return;
    };
    co_await asio::co_spawn(executor_, cancel(self, client), asio::use_awaitable);
}

// Must derive the key just as generate does, or it would forget a different conversation. It does
// not touch the table, hence no hop to the strand, and it cancels no running request.
asio::awaitable<void> TextService::dropSession(UUID client, UUID sessionId) {
    co_await engines_.forgetConversation(conversationKey(client, sessionId));
}

}  // namespace moravel::text
