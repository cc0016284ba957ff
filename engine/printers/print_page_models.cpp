// Prints the page's copy of the model table (ui/src/state/models.gen.ts) from the one table in
// engine/src/model_files.cpp. A test checks that the page's copy is current; the target
// update_page_models rewrites it.
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "lumaro/base/json_text.h"
#include "lumaro/model_files.h"

int main() {
    using lumaro::whisper::ModelInfo;
    const auto text = [](std::string_view s) { return lumaro::base::json_text(nlohmann::json(s)); };
    std::string out =
        "// Generated from the model table in engine/src/model_files.cpp by lumaro_print_page_models: do not edit.\n"
        "// After changing a model there: cmake --build build --target update_page_models\n"
        "\n"
        "/** The official models, in the table's order; an alias (\"large\") has its file's size. */\n"
        "export const MODEL_TABLE = [\n";
    std::map<int, const ModelInfo*> menu;
    for (const ModelInfo& model : lumaro::whisper::official_models()) {
        out += "  { name: " + text(model.name) + ", label: " + text(model.label) +
               ", sizeBytes: " + std::to_string(model.size_bytes) +
               ", multilingual: " + (model.multilingual ? "true" : "false") +
               ", listed: " + (model.listed ? "true" : "false") + " },\n";
        if (model.menu > 0 && !menu.emplace(model.menu, &model).second) {
            std::cerr << "lumaro_print_page_models: two models at menu place " << model.menu << "\n";
            return 1;
        }
    }
    out += "] as const;\n\n/** The page's model menu, in its order. */\nexport const MENU_MODELS = [\n";
    for (const auto& [place, model] : menu)
        out += "  { id: " + text(model->name) + ", label: " + text(model->menu_label) + " },\n";
    out +=
        "] as const;\n\n/** The official models the menu always offers. */\n"
        "export type ModelId = (typeof MENU_MODELS)[number]['id'];\n";
    std::cout << out;
    return 0;
}
