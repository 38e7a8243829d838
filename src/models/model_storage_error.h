/*
 * Carries a storage failure as a code plus either a text or two numbers, along with the sentence
 * built from them. The constructors are private, so errors are made through the static factories,
 * which tie each code to the details its sentence needs. There are no setters, so code, details
 * and sentence stay in step. Handlers can branch on code(), show the description or catch the
 * error as std::exception.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace moravel::models {

// A byte count as a short size with its unit in the file-size style: decimal units,
// "Zero KB", "1 byte", "532 bytes", "7 GB", "5.03 GB".
std::string formatFileSize(std::int64_t bytes);

// The error of everything that fetches, checks and installs model files.
class ModelStorageError : public std::exception {
public:
    // Details that a code does not use stay an empty text or zero. A new code needs a factory
    // below and a case in describe, or its message will be empty.
    enum class Code {
        unreadableSource,
        sizeMismatch,
        insufficientDisk,
        network,
        httpStatus,
        installFailed,
        missingSource,
        checksumMismatch,
        busy,
        cancelled,
        notDownloadable,
        packUnavailable,
        stalled,
        notOnSecondSource,
    };

    static ModelStorageError unreadableSource(std::string reason) {
        return {Code::unreadableSource, std::move(reason)};
    }
    // Both numbers have the same type, so swapped arguments still compile: sizeMismatch(900, 1000)
    // reads "900 bytes; expected 1 KB".
    static ModelStorageError sizeMismatch(std::int64_t actual, std::int64_t expected) {
        return {Code::sizeMismatch, actual, expected};
    }
    static ModelStorageError insufficientDisk(std::int64_t available, std::int64_t required) {
        return {Code::insufficientDisk, available, required};
    }
    static ModelStorageError network(std::string reason) { return {Code::network, std::move(reason)}; }
    // The status may be -1, which the second-source download passes when it read no usable status.
    static ModelStorageError httpStatus(std::int64_t status) { return {Code::httpStatus, status, 0}; }
    static ModelStorageError installFailed(std::string reason) {
        return {Code::installFailed, std::move(reason)};
    }
    static ModelStorageError missingSource() { return ModelStorageError(Code::missingSource); }
    static ModelStorageError checksumMismatch() { return ModelStorageError(Code::checksumMismatch); }
    static ModelStorageError busy() { return ModelStorageError(Code::busy); }
    static ModelStorageError cancelled() { return ModelStorageError(Code::cancelled); }
    static ModelStorageError notDownloadable() { return ModelStorageError(Code::notDownloadable); }
    static ModelStorageError packUnavailable() { return ModelStorageError(Code::packUnavailable); }
    static ModelStorageError stalled() { return ModelStorageError(Code::stalled); }
    static ModelStorageError notOnSecondSource() { return ModelStorageError(Code::notOnSecondSource); }

    Code code() const { return code_; }
    // The text of unreadableSource, network and installFailed.
    const std::string& reason() const { return reason_; }
    // sizeMismatch: actual, expected; insufficientDisk: available, required; httpStatus: status, 0.
    std::int64_t first() const { return first_; }
    std::int64_t second() const { return second_; }

    const std::string& errorDescription() const { return description_; }
    const std::string& description() const { return description_; }
    // The pointer refers to this object's own string and is valid only while the error lives.
    const char* what() const noexcept override { return description_.c_str(); }

    // description_ is left out because it follows from the four fields compared.
    friend bool operator==(const ModelStorageError& a, const ModelStorageError& b) {
        return a.code_ == b.code_ && a.reason_ == b.reason_ && a.first_ == b.first_ && a.second_ == b.second_;
    }

private:
    // Being explicit, this keeps a bare Code from turning into an error unnoticed. The other two
    // are not explicit, which the braced returns of the factories rely on.
    explicit ModelStorageError(Code code) : ModelStorageError(code, std::string()) {}
    ModelStorageError(Code code, std::string reason);
    ModelStorageError(Code code, std::int64_t first, std::int64_t second);

    Code code_;
    std::string reason_;
    std::int64_t first_ = 0;
    std::int64_t second_ = 0;
    // Declared last because members are initialised in declaration order and this one is computed
    // from those above.
    std::string description_;
};

}  // namespace moravel::models
