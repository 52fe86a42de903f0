#pragma once

// A user data directory and a static resource directory holding the built-in default skin, and
// a helper that runs one URL through the page engine.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "app/client/impl/magic/default_skin.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/request_handler/post_data_receiver_interface.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "unit/config/test_dirs.h"
#include "util/data_chunk.h"

namespace pagestest {

struct Page {
    int result = 0;
    std::string mime;
    std::string body;
};

class PagesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The discovery page (also the page of unknown self paths) sends no broadcasts from here.
        std::ofstream(dir_.path() + "/telvo_config.ini") << "disableLocalDiscovery=true\n";
        ASSERT_TRUE(telvo::Configuration::instance->readConfigFile(dir_.path(), true, ""));
        home_ = dir_ / "home";
        resources_ = dir_ / "res";
        telvo::Environment::accessInstance(false)->setTelvoUserDataDir(home_);
        telvo::Environment::accessInstance(false)->setStaticResourceDir(resources_);
        ASSERT_TRUE(telvo::installDefaultSkinBundle(resources_));
    }
    void TearDown() override {
        telvo::Environment::accessInstance(false)->setStaticResourceDir("");
        telvo::Environment::accessInstance(false)->setTelvoUserDataDir("");
    }
    Page fetch(const std::string& url, PostDataReceiverInterface* receiver = nullptr,
               std::shared_ptr<telvo::SessionInterface> session = nullptr) {
        std::shared_ptr<DataChunk> answer;
        telvo::MagicHandler handler(url, answer, receiver, session, nullptr);
        Page page;
        page.result = handler.handleRequest(page.mime);
        if (answer) page.body.assign(answer->getBuffer(), answer->getSize());
        return page;
    }
    telvo::test::TempDir dir_;
    std::string home_;
    std::string resources_;
};

}  // namespace pagestest
