// Codecs of different parity lengths used on separate threads at once: each
// keeps its generator in its own storage, so none disturbs another.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "toolkit/base/error.h"
#include "toolkit/codec/reed_solomon.h"

using namespace orbel;

TEST(ReedSolomonThreads, IndependentCodecsOnSeparateThreads) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int nsym : {2, 4, 6, 8}) {
        threads.emplace_back([nsym, &failures] {
            std::mt19937 rng(nsym);
            const int k = 10;
            for (int round = 0; round < 50; ++round) {
                // A fresh codec every round: creation and release overlap
                // with the other threads' encodes.
                Morva_RSCodec* codec = nullptr;
                if (Morva_RSNew(k, nsym, &codec) != MORVA_OK) {
                    failures++;
                    return;
                }
                for (int i = 0; i < 20; ++i) {
                    std::vector<uint8_t> data(k), block(k + nsym), out(k);
                    for (auto& b : data) b = static_cast<uint8_t>(rng());
                    int32_t count = -1;
                    if (Morva_RSEncode(codec, data.data(), block.data()) != MORVA_OK) failures++;
                    block[rng() % (k + nsym)] ^= static_cast<uint8_t>(1 + rng() % 255);
                    if (Morva_RSDecode(codec, block.data(), out.data(), nullptr, 0, &count) !=
                            MORVA_OK ||
                        out != data) {
                        failures++;
                    }
                }
                Morva_RSFree(codec);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}
