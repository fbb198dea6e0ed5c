#include "jobs/AddJob.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "files/FSError.h"
#include "files/FileCopy.h"
#include "files/Paths.h"

namespace morvane {
namespace {

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string_view lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string importFile(const std::string& source, const std::string& folder, const CopyProgress& progress,
                       std::size_t blockSize) {
    const std::string original = displayName(source);
    std::string name = freeName(folder, original);
    try {
        FileCopy copy(source, childOf(folder, name), CopyOptions{blockSize});
        copy.copy(progress);
        while (!copy.publish(childOf(folder, name), false)) name = freeName(folder, original);
    } catch (const CopyError& e) {
        switch (e.step()) {
            case CopyStep::openSource: throw FSError("NotFoundError: couldn't read " + original);
            case CopyStep::createTemporary: throw FSError("Error: couldn't create " + name);
            case CopyStep::read:
                if (e.sourceChanged()) throw FSError("Error: " + original + " changed size while it was copied");
                throw SystemError(e.code(), "couldn't read", original);
            case CopyStep::write:
            case CopyStep::publish: throw SystemError(e.code(), "couldn't write", name);
        }
        throw;
    }
    return name;
}

std::string extensionOf(std::string_view path) {
    std::string_view name = lastComponent(path);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

bool isVideoFile(std::string_view path) {
    std::string extension = lowerCase(extensionOf(path));
    return std::find(videoExtensions.begin(), videoExtensions.end(), extension) != videoExtensions.end();
}

bool isAddable(std::string_view path) { return isVideoFile(path) || lowerCase(extensionOf(path)) == "xml"; }

void AddJob::added(const std::string& name) {
    std::lock_guard guard(lock());
    names_.push_back(name);
}

void AddJob::notImported(std::vector<std::string> names) {
    std::lock_guard guard(lock());
    notImported_ = std::move(names);
}

void AddJob::addFields(Value& snapshot) const {
    snapshot["names"] = names_;
    if (!notImported_.empty()) snapshot["notImported"] = notImported_;
}

std::string freeName(const std::string& folder, const std::string& name) {
    if (!exists(childOf(folder, name))) return name;
    std::string extension = extensionOf(name);
    std::string stem = extension.empty() ? name : name.substr(0, name.size() - extension.size() - 1);
    for (unsigned long n = 2;; ++n) {
        std::string candidate = stem + " " + std::to_string(n) + (extension.empty() ? "" : "." + extension);
        if (!exists(childOf(folder, candidate))) return candidate;
    }
}

void importFiles(const std::vector<std::string>& files, const std::string& inbox, AddJob& job,
                 const ImportOptions& options) {
    std::vector<std::string> kept;
    std::int64_t total = 0;
    for (const std::string& file : files) {
        // Counted as 0 when it cannot be examined; the copy then says why.
        struct stat status {};
        if (::stat(file.c_str(), &status) == 0) {
            if (S_ISDIR(status.st_mode)) continue;
            total += static_cast<std::int64_t>(status.st_size);
        }
        kept.push_back(file);
    }
    job.setTotal(total);

    std::size_t next = 0;
    try {
        for (; next < kept.size(); ++next) {
            const std::string& file = kept[next];
            const std::string folder = childOf(inbox, isVideoFile(file) ? "video" : "xml-mirror");
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            if (ec) throw SystemError(ec.value(), "couldn't create", itemName(folder));
            std::string name = importFile(
                file, folder, [&job](std::int64_t bytes) { job.add(bytes); }, options.blockSize);
            job.added(name);
            if (options.fileDone) options.fileDone(ImportedFile{file, std::move(name)});
        }
        job.finish(std::nullopt);
    } catch (...) {
        std::string error = currentErrorText();
        std::vector<std::string> untried;
        for (std::size_t i = next + 1; i < kept.size(); ++i) untried.push_back(displayName(kept[i]));
        if (!untried.empty()) {
            std::string list;
            for (const std::string& name : untried) list += (list.empty() ? "" : ", ") + name;
            error += " (not imported: " + list + ")";
            job.notImported(std::move(untried));
        }
        job.finish(std::move(error));
    }
}

}  // namespace morvane
