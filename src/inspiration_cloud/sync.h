#pragma once
// The synchronisation run and what it stands on: the media upload and the merge rules that fold
// the service's answers into the loaded cache and queue.

#include <string>
#include <string_view>
#include <vector>

#include "inspiration_cloud/cloud.h"

namespace quarn::inspiration_cloud {

class CloudApiClient;

std::string media_content_type(std::string_view kind, std::string_view file);
// Uploads the record's memo and images that the account's media index does not hold yet.
Result<void> upload_media(const platform::Paths& paths, const fs::path& account, CloudApiClient& client,
                          const Json& record);

struct PushOutcome {
    enum class Kind { accepted, conflict, unauthorized, failed };
    Kind kind = Kind::failed;
    Json value;  // the answer (accepted) or the server's current record (conflict)
};
enum class PushResult { applied, deleted, conflicted, unauthorized, failed };

PushResult apply_push_result(CloudCache& cache, std::vector<Json>& ops, const Json& operation, const PushOutcome& outcome);

struct PageResult {
    std::vector<std::string> upserted;
    std::vector<std::string> deleted;
};
PageResult apply_change_page(CloudCache& cache, std::vector<Json>& ops, const std::vector<Json>& changes);

// The change's entity type and id (camelCase preferred to snake_case), as text or empty.
std::string change_text(const Json& change, const char* camel, const char* snake);

// Feed pages one run reads at most.
inline constexpr int kMaxFeedPages = 1000;

// The run; {"skipped": "unbound"} without an account.
Result<nlohmann::ordered_json> sync(const platform::Paths& paths, const std::string& token);

}  // namespace quarn::inspiration_cloud
