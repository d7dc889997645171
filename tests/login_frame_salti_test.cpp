// etichetta: gui
// Il modulo di accesso vero, sotto Xvfb, con un alias di ~/.ssh/config dietro un
// bastione di prova: come lo userebbe chi ha già la sua configurazione per ssh.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/i18n.h"
#include "remote/prova_sudo.h"
#include "sessions/host_noti.h"
#include "sessions/login_frame.h"
#include "supporto/gui.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

using namespace ormeggio;
using namespace std::chrono_literals;
using prove::fatto_ssh;

namespace {

int porta_chiusa() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), l);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    ::close(s);
    return ntohs(a.sin_port);
}

class SaltiNelModulo : public testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("SSH_AUTH_SOCK");
        prove::prepara_finestra_login();
        std::filesystem::create_directories(casa.percorso() + "/.ssh");
    }
    void TearDown() override {
        if (client) client->chiudi();
        client.reset();
        f.reset();
        set_language("it");
    }

    void config(int porta_bastione) {
        prove::scrivi_file(casa.percorso() + "/.ssh/config",
                           "Host web1\n  HostName 127.0.0.1\n  Port " + fatto_ssh("PORTA") +
                               "\n  ProxyJump bastione\n"
                               "Host bastione\n  HostName 127.0.0.1\n  Port " +
                               std::to_string(porta_bastione) + "\n  User " + fatto_ssh("UTENTE") +
                               "\nHost *\n  IdentityFile " + fatto_ssh("CHIAVE_ED25519") + "\n");
    }

    // Come l'utente: l'alias, il suo nome, nient'altro; attende l'esito.
    void connetti() {
        f = LoginFrame::crea(
            ".", [this](std::shared_ptr<ssh::Connessione> c, auto&&...) { client = std::move(c); },
            prova_sudo);
        tk::chiama("pack", f->percorso, "-fill", "both", "-expand", 1);
        f->var_host->set("web1");
        f->var_utente->set(fatto_ssh("UTENTE"));
        tk::chiama(f->btn_connetti, "invoke");
        ASSERT_TRUE(tk::attendi_finche(
            [&] { return client || tk::chiama(f->btn_connetti, "instate", "!disabled") == "1"; },
            25s));
    }
    std::string stato() { return tk::chiama(f->label_stato, "cget", "-text"); }

    prove::CasaTemporanea casa;
    std::shared_ptr<LoginFrame> f;
    std::shared_ptr<ssh::Connessione> client;
};

}  // namespace

TEST_F(SaltiNelModulo, AliasDietroIlBastione) {
    const int porta = std::stoi(fatto_ssh("PORTA_BASTIONE1"));
    config(porta);
    connetti();
    ASSERT_TRUE(client) << stato();
    EXPECT_EQ(stato(), "Connessione a web1 (127.0.0.1) tramite bastione…");
    auto sftp = client->apri_sftp();
    EXPECT_EQ(sftp->normalizza("."), fatto_ssh("CASA"));
    // Anche la chiave del bastione passa dalla fiducia negli host, e si ricorda.
    EXPECT_NE(prove::leggi_file(FILE_HOST_NOTI()).find("[127.0.0.1]:" + std::to_string(porta)),
              std::string::npos);
}

TEST_F(SaltiNelModulo, BastioneSpentoNominatoInInglese) {
    set_language("en");
    config(porta_chiusa());
    const auto inizio = std::chrono::steady_clock::now();
    connetti();
    EXPECT_FALSE(client);
    EXPECT_EQ(stato().rfind("Error:\njump host bastione (127.0.0.1:", 0), 0u) << stato();
    EXPECT_NE(stato().find("Connection refused"), std::string::npos) << stato();
    EXPECT_LT(std::chrono::steady_clock::now() - inizio, 15s);
}
