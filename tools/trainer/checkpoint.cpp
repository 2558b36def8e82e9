/*
 * Writes and reads binary records behind a sticky failure flag: after the first failure, later
 * puts and gets do nothing, so callers can chain many of them and test once. The writer fills a
 * temporary file that takes the target's place only in Commit; its destructor discards what was
 * not committed. The reader learns the file's size on opening and checks each length against the
 * bytes left before it allocates or reads.
 */
#include "tools/trainer/checkpoint.h"

#include <cstdio>

namespace orbel {
namespace trainer {

CheckpointWriter::CheckpointWriter(const std::string& path) : path_(path) {
    f_ = std::fopen((path + ".tmp").c_str(), "wb");
    ok_ = f_ != nullptr;
}

CheckpointWriter::~CheckpointWriter() {
    if (f_) {
        std::fclose(f_);
        std::remove((path_ + ".tmp").c_str());
    }
}

void CheckpointWriter::Bytes(const void* p, size_t n) {
    if (ok_ && n && std::fwrite(p, 1, n, f_) != n) ok_ = false;
}

void CheckpointWriter::PutString(const std::string& s) {
    Put<uint64_t>(s.size());
    Bytes(s.data(), s.size());
}

bool CheckpointWriter::Commit() {
    if (!f_) return false;
    const bool flushed = std::fflush(f_) == 0;
    const bool closed = std::fclose(f_) == 0;
    // A null handle keeps the destructor from closing the file twice and makes a second Commit
    // return false.
    f_ = nullptr;
    const std::string tmp = path_ + ".tmp";
    if (!(ok_ && flushed && closed) || std::rename(tmp.c_str(), path_.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

CheckpointReader::CheckpointReader(const std::string& path) {
    f_ = std::fopen(path.c_str(), "rb");
    if (!f_) return;
    if (std::fseek(f_, 0, SEEK_END) == 0) {
        const long n = std::ftell(f_);
        if (n >= 0 && std::fseek(f_, 0, SEEK_SET) == 0) {
            size_ = static_cast<uint64_t>(n);
            ok_ = true;
        }
    }
}

CheckpointReader::~CheckpointReader() {
    if (f_) std::fclose(f_);
}

uint64_t CheckpointReader::Left() const {
    return size_ - pos_;
}

void CheckpointReader::Bytes(void* p, size_t n) {
    if (!ok_ || n == 0) return;
    if (n > Left() || std::fread(p, 1, n, f_) != n) {
        ok_ = false;
        return;
    }
    pos_ += n;
}

std::string CheckpointReader::GetString() {
    const uint64_t n = Get<uint64_t>();
    if (!ok_ || n > Left()) {
        ok_ = false;
        return std::string();
    }
    std::string s(static_cast<size_t>(n), '\0');
    Bytes(&s[0], s.size());
    return ok_ ? s : std::string();
}

}  // namespace trainer
}  // namespace orbel
