// Camera cards: "cards" lists the mounted cards with their videos, "addFiles" with "card" imports
// a card's videos (AddOps.cpp), "ejectCard" unmounts a card. A card import records the card files
// it brought in (CardRecord) when it ends, so "cards" can tell the new files without reading the
// videos.

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <utility>

#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "jobs/AddJob.h"
#include "jobs/Cards.h"
#include "platform/Drives.h"

namespace morvane {
namespace {

constexpr const char* kNoSuchCard = "NotFoundError: no such card";

}  // namespace

void FSBridge::setDrives(Drives* drives, std::vector<std::string> folders) {
    cardFolders_ = std::move(folders);
    drives_.store(drives);
}

Card FSBridge::requestedCard(const Request& request, const char* key) const {
    Drives* drives = drives_.load();
    if (drives == nullptr) throw FSError("Error: not available");
    const Value* id = request.field(key);
    if (id == nullptr || !id->is_string()) throw FSError(kNoSuchCard);
    std::optional<Card> card = cardWithId(mountedCards(drives->mountPoints(), cardFolders_), id->get<std::string>());
    if (!card) throw FSError(kNoSuchCard);
    return *card;
}

Value FSBridge::opCards(const Request& request) {
    Drives* drives = drives_.load();
    if (drives == nullptr) throw FSError("Error: not available");
    const std::string inbox = request.resolve("inbox");
    const CardRecord record = CardRecord::read(inbox);
    Value cards = Value::array();
    for (const Card& card : mountedCards(drives->mountPoints(), cardFolders_)) {
        std::vector<CardFile> files = cardFiles(card.path);
        // A drive without videos is not a card.
        if (files.empty()) continue;
        std::int64_t bytes = 0;
        std::size_t fresh = 0;
        for (const CardFile& file : files) {
            bytes += file.size;
            if (!record.contains(card.name, file)) ++fresh;
        }
        cards.push_back(
            Value{{"id", card.id}, {"name", card.name}, {"files", files.size()}, {"bytes", bytes}, {"new", fresh}});
    }
    return cards;
}

void FSBridge::addCardFiles(const Card& card, std::shared_ptr<Library> library, Value inbox, ImportOptions options,
                            ReplyHandler reply) {
    {
        std::lock_guard guard(jobsLock_);
        ++cardImports_[card.id];
    }
    // The import reads from the card until its work item is gone, whether it ran or not.
    std::shared_ptr<void> reading(nullptr, [this, id = card.id](void*) {
        std::lock_guard guard(jobsLock_);
        if (--cardImports_[id] == 0) cardImports_.erase(id);
    });
    auto import = [card, options = std::move(options), reading = std::move(reading)](const std::string& folder,
                                                                                     AddJob& job) mutable {
        std::vector<CardFile> files = cardFiles(card.path);
        struct stat status {};
        if (::stat(card.path.c_str(), &status) != 0 || status.st_dev != card.device) {
            // Pulled or unmounted after the request was accepted.
            job.finish(kNoSuchCard);
        } else {
            importCardFiles(card, files, folder, job, std::move(options));
        }
    };
    reply(Reply::success(startImport(std::move(library), std::move(inbox), std::move(import))));
}

void FSBridge::ejectCard(const Request& request, ReplyHandler reply) {
    Card card;
    try {
        card = requestedCard(request, "id");
        std::lock_guard guard(jobsLock_);
        if (cardImports_.count(card.id) != 0) throw FSError("Error: " + card.name + " is being imported");
    } catch (...) {
        reply(Reply::failure(currentErrorText()));
        return;
    }
    drives_.load()->unmount(card.path, [name = card.name, reply = std::move(reply)](std::optional<std::string> error) {
        if (error)
            reply(Reply::failure("Error: couldn't eject " + name + ": " + *error));
        else
            reply(Reply::success(true));
    });
}

}  // namespace morvane
