#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
    CLI::App app{"Vellumir: backs up an ArcGIS Online organization or a Portal for ArcGIS portal"};
    app.require_subcommand(1);
    auto* backup = app.add_subcommand("backup", "Run one backup");
    std::string config_path;
    std::vector<std::string> overrides;
    backup->add_option("--config", config_path, "JSON configuration file")->required();
    backup->add_option("--set", overrides, "Override a setting: name=value");
    CLI11_PARSE(app, argc, argv);
    std::cerr << "vellumir: the backup command is not built yet\n";
    return 1;
}
