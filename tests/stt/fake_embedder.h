#pragma once
// A speaker model that answers what the test sets and remembers what it was asked.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stt/stt.h"

namespace quarn::stt {

class FakeEmbedder final : public SpeakerEmbedder {
public:
    Result<bool> model_installed() const override { return installed; }
    Result<SegmentEmbeddings> embed(const std::string& audio_path, const std::vector<Json>& references,
                                    std::stop_token) const override {
        seen_audio = audio_path;
        seen_references = references;
        return embeddings;
    }

    Result<bool> installed = true;
    Result<SegmentEmbeddings> embeddings = SegmentEmbeddings{};
    mutable std::string seen_audio;
    mutable std::vector<Json> seen_references;
};

}  // namespace quarn::stt
