// Plain binary records for the trainer's per-stage checkpoints: values and
// arrays of trivially copyable types, strings, written in the machine's own
// layout (a checkpoint is read back by the same build on the same machine).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace orbel {
namespace trainer {

class CheckpointWriter {
  public:
    // Writes to path + ".tmp"; Commit() renames it over `path`, so a run
    // killed while writing leaves the previous checkpoint intact.
    explicit CheckpointWriter(const std::string& path);
    ~CheckpointWriter();
    CheckpointWriter(const CheckpointWriter&) = delete;
    CheckpointWriter& operator=(const CheckpointWriter&) = delete;

    template <typename T>
    void Put(const T& v) {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        Bytes(&v, sizeof(v));
    }
    template <typename T>
    void PutVector(const std::vector<T>& v) {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        Put<uint64_t>(v.size());
        Bytes(v.data(), v.size() * sizeof(T));
    }
    void PutString(const std::string& s);
    bool Commit();

  private:
    void Bytes(const void* p, size_t n);
    std::string path_;
    std::FILE* f_ = nullptr;
    bool ok_ = false;
};

class CheckpointReader {
  public:
    explicit CheckpointReader(const std::string& path);
    ~CheckpointReader();
    CheckpointReader(const CheckpointReader&) = delete;
    CheckpointReader& operator=(const CheckpointReader&) = delete;

    // False once anything failed: a missing file, a short read, a length
    // beyond what is left of the file.
    bool ok() const { return ok_; }
    template <typename T>
    T Get() {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        T v{};
        Bytes(&v, sizeof(v));
        return v;
    }
    template <typename T>
    bool GetVector(std::vector<T>* v) {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        const uint64_t n = Get<uint64_t>();
        if (!ok_ || n > Left() / (sizeof(T) ? sizeof(T) : 1)) return ok_ = false;
        v->resize(static_cast<size_t>(n));
        Bytes(v->data(), v->size() * sizeof(T));
        return ok_;
    }
    std::string GetString();

  private:
    void Bytes(void* p, size_t n);
    uint64_t Left() const;
    std::FILE* f_ = nullptr;
    uint64_t size_ = 0, pos_ = 0;
    bool ok_ = false;
};

}  // namespace trainer
}  // namespace orbel
