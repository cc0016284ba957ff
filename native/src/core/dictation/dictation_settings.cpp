#include "dictation/dictation_settings.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "files/atomic_write.h"
#include "files/remembered_folders.h"

namespace lumaro {
namespace {

void read_text(const nlohmann::json& object, const char* key, std::string& into) {
    if (auto found = object.find(key); found != object.end() && found->is_string() && !found->empty())
        into = found->get<std::string>();
}

void read_switch(const nlohmann::json& object, const char* key, bool& into) {
    if (auto found = object.find(key); found != object.end() && found->is_boolean()) into = found->get<bool>();
}

}  // namespace

DictationSettingsStore::DictationSettingsStore(std::filesystem::path file) : file_(std::move(file)) {
    std::ifstream in(file_);
    if (!in) return;
    const nlohmann::json saved = nlohmann::json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
    if (!saved.is_object()) return;
    read_text(saved, "modelName", settings_.model_name);
    read_text(saved, "language", settings_.language);
    read_text(saved, "task", settings_.task);
    read_text(saved, "deviceIndex", settings_.device_index);
    read_text(saved, "shortcut", settings_.shortcut);
    read_text(saved, "shortcutMode", settings_.shortcut_mode);
    read_switch(saved, "pressEnter", settings_.press_enter);
    read_switch(saved, "typeAtStop", settings_.type_at_stop);
    read_switch(saved, "paste", settings_.paste);
    read_switch(saved, "fasterLessExact", settings_.faster_less_exact);
    read_switch(saved, "loopGuard", settings_.loop_guard);
}

DictationSettings DictationSettingsStore::get() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void DictationSettingsStore::set(DictationSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
    const nlohmann::json saved = {{"modelName", settings_.model_name},
                                  {"language", settings_.language},
                                  {"task", settings_.task},
                                  {"deviceIndex", settings_.device_index},
                                  {"pressEnter", settings_.press_enter},
                                  {"typeAtStop", settings_.type_at_stop},
                                  {"paste", settings_.paste},
                                  {"fasterLessExact", settings_.faster_less_exact},
                                  {"loopGuard", settings_.loop_guard},
                                  {"shortcut", settings_.shortcut},
                                  {"shortcutMode", settings_.shortcut_mode}};
    std::error_code ignored;
    std::filesystem::create_directories(file_.parent_path(), ignored);
    if (auto written =
            write_file_atomically(file_, saved.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
        !written)
        std::fprintf(stderr, "lumaro-voice: the dictation settings are not kept: %s\n",
                     written.error().message.c_str());
}

std::filesystem::path dictation_settings_file(std::string_view identifier) {
    return remembered_folders_file(identifier).parent_path() / "dictation.json";
}

}  // namespace lumaro
