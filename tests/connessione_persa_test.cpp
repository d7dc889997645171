// etichetta: ssh
// Una connessione che la rete smette di portare senza chiuderla (il relè congelato)
// si scopre dai segni di vita entro 15 s, e chi aspettava una risposta riceve
// l'errore allora, non allo scadere dell'attesa di rete; una connessione quieta ma
// viva resta aperta.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "sessions/ssh/ssh.h"
#include "supporto/rele.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using namespace std::chrono_literals;

TEST(ConnessionePersa, ReteCongelataScopertaEntroQuindiciSecondi) {
    prove::Rele rele(std::stoi(prove::fatto_ssh("PORTA")), 5);
    auto parametri = prove::parametri_server_prova();
    parametri.porta = rele.porta;
    auto conn = ssh::Connessione::connetti(parametri);
    // L'attesa di rete più lunga della scoperta: è il silenzio a chiudere, non lei.
    conn->imposta_timeout(60s);
    auto sftp = conn->apri_sftp();
    const std::string casa = sftp->normalizza(".");
    rele.congela(true);
    const auto inizio = std::chrono::steady_clock::now();
    auto risposta = std::async(std::launch::async, [&] {
        try {
            sftp->stat(casa);
            return std::string("risposta arrivata");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    ASSERT_EQ(risposta.wait_for(15s), std::future_status::ready);
    const double secondi =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - inizio).count();
    EXPECT_GE(secondi, 5.0);  // non alla prima pausa
    EXPECT_NE(risposta.get(), "risposta arrivata");
    EXPECT_FALSE(conn->aperta());
    rele.congela(false);
}

TEST(ConnessionePersa, ConnessioneQuietaRestaAperta) {
    auto conn = ssh::Connessione::connetti(prove::parametri_server_prova());
    auto sftp = conn->apri_sftp();
    std::this_thread::sleep_for(13s);
    EXPECT_TRUE(conn->aperta());
    EXPECT_NO_THROW(sftp->normalizza("."));
    conn->chiudi();
}
