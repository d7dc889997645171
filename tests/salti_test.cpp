// etichetta: ssh
// Alias, chiavi e salti di ~/.ssh/config verso i sshd di prova: la destinazione e
// due bastioni veri su 127.0.0.1, con i loro registri.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "sessions/config_ssh.h"
#include "sessions/host_noti.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using namespace std::chrono_literals;
using prove::fatto_ssh;

namespace {

class Salti : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ::unsetenv("SSH_AUTH_SOCK"); }
    void SetUp() override { std::filesystem::create_directories(casa.percorso() + "/.ssh/altri"); }
    // La configurazione scritta dalla prova, con le porte e le chiavi dei fatti.
    void scrivi_config(const std::string& testo) {
        std::string t = testo;
        const std::pair<std::string, std::string> valori[] = {
            {"@PORTA@", fatto_ssh("PORTA")},
            {"@B1@", fatto_ssh("PORTA_BASTIONE1")},
            {"@B2@", fatto_ssh("PORTA_BASTIONE2")},
            {"@UTENTE@", fatto_ssh("UTENTE")},
            {"@SEMPLICE@", fatto_ssh("UTENTE_SENZA_SUDO")},
            {"@CHIAVE@", fatto_ssh("CHIAVE_ED25519")},
            {"@CHIAVI@", fatto_ssh("CHIAVI_TABELLA")},
        };
        for (const auto& [da, a] : valori)
            for (size_t i; (i = t.find(da)) != std::string::npos;) t.replace(i, da.size(), a);
        prove::scrivi_file(casa.percorso() + "/.ssh/config", t);
    }
    // Come il modulo: il nome scritto, l'utente, la porta 22 se non cambiata.
    ssh::ParametriConnessione parametri(const std::string& nome, int porta = 22) {
        ssh::ParametriConnessione p;
        p.host = nome;
        p.porta = porta;
        p.utente = fatto_ssh("UTENTE");
        applica_config(ConfigSsh::dell_utente(), p);
        return p;
    }
    static std::string esegui(ssh::Connessione& c, const std::string& comando) {
        auto canale = c.apri_canale(comando);
        canale->chiudi_scrittura();
        std::string uscita, errori;
        canale->leggi_tutto(uscita, errori, 10s);
        return uscita;
    }
    prove::CasaTemporanea casa;
};

// Le righe del registro di un bastione aggiunte da quando l'oggetto è nato.
class Registro {
  public:
    explicit Registro(std::string file) : _file(std::move(file)) {
        _inizio = prove::leggi_file(_file).size();
    }
    std::string nuovo() const { return prove::leggi_file(_file).substr(_inizio); }
    // Attende che compaia testo nelle righe nuove (il registro si scrive dopo i fatti).
    bool attende(const std::string& testo) const {
        for (int i = 0; i < 50; ++i) {
            if (nuovo().find(testo) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

  private:
    std::string _file;
    size_t _inizio = 0;
};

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

const char* CONFIG =
    "Include altri/*.conf\n"
    "Host sito !bastione*\n"
    "    HostName 127.0.0.1\n"
    "    Port @PORTA@\n"
    "    IdentityFile ~/.ssh/non-esiste\n"
    "Host sito-uno\n"
    "    HostName 127.0.0.1\n"
    "    Port @PORTA@\n"
    "    ProxyJump bastione1\n"
    "Host sito-due\n"
    "    HostName 127.0.0.1\n"
    "    Port @PORTA@\n"
    "    ProxyJump bastione1,bastione2\n"
    "Host sito-chiede\n"
    "    HostName 127.0.0.1\n"
    "    Port @PORTA@\n"
    "    ProxyJump @SEMPLICE@@bastione1\n"
    "Host sito-spento\n"
    "    HostName 127.0.0.1\n"
    "    Port @PORTA@\n"
    "    ProxyJump bastione1,spento\n"
    "Host *\n"
    "    IdentityFile @CHIAVI@/ed25519_openssh_frase\n"
    "    IdentityFile @CHIAVE@\n";

const char* INCLUSO =
    "Host bastione1\n"
    "    HostName 127.0.0.1\n"
    "    Port @B1@\n"
    "    User @UTENTE@\n"
    "Host bastione2\n"
    "    HostName 127.0.0.1\n"
    "    Port @B2@\n"
    "    User @UTENTE@\n";

}  // namespace

// Un alias senza salti: HostName e Port dal suo blocco, la chiave da Host * (dopo
// una che manca e una con passphrase, saltate).
TEST_F(Salti, AliasConChiaviDaHostStella) {
    scrivi_config(CONFIG);
    auto c = ssh::Connessione::connetti(parametri("sito"));
    EXPECT_EQ(esegui(*c, "id -un"), fatto_ssh("UTENTE") + "\n");
    c->chiudi();
}

// Il modulo vince: una porta diversa da 22 e una chiave scritta nel modulo.
TEST_F(Salti, IlModuloVinceSullaConfigurazione) {
    scrivi_config(CONFIG);
    auto p = parametri("sito", porta_chiusa());
    EXPECT_EQ(p.host, "127.0.0.1");
    EXPECT_THROW(ssh::Connessione::connetti(p), ssh::Errore);
    p = parametri("sito");
    p.chiave = fatto_ssh("CHIAVE_NON_SUPPORTATA");
    p.chiavi_config.clear();
    try {
        ssh::Connessione::connetti(p);
        ADD_FAILURE() << "la chiave del modulo non è stata usata";
    } catch (const ssh::Errore& e) {
        EXPECT_NE(std::string(e.what()).find(fatto_ssh("CHIAVE_NON_SUPPORTATA")), std::string::npos)
            << e.what();
    }
}

// Uno e due salti: i registri dei bastioni mostrano i tunnel verso la tappa
// successiva; i dati passano nei due versi; chiudere chiude ogni salto.
TEST_F(Salti, UnoEDueSaltiPassanoDaiBastioni) {
    prove::scrivi_file(casa.percorso() + "/.ssh/altri/bastioni.conf", "");
    scrivi_config(CONFIG);
    {
        std::string incluso = INCLUSO;
        for (auto [da, a] : {std::pair{"@B1@", fatto_ssh("PORTA_BASTIONE1")},
                             std::pair{"@B2@", fatto_ssh("PORTA_BASTIONE2")},
                             std::pair{"@UTENTE@", fatto_ssh("UTENTE")}})
            for (size_t i; (i = incluso.find(da)) != std::string::npos;)
                incluso.replace(i, std::string(da).size(), a);
        prove::scrivi_file(casa.percorso() + "/.ssh/altri/bastioni.conf", incluso);
    }
    struct Caso {
        const char* alias;
        std::vector<std::pair<std::string, std::string>> tunnel;  // registro, porta di arrivo
    } casi[] = {
        {"sito-uno", {{fatto_ssh("LOG_BASTIONE1"), fatto_ssh("PORTA")}}},
        {"sito-due",
         {{fatto_ssh("LOG_BASTIONE1"), fatto_ssh("PORTA_BASTIONE2")},
          {fatto_ssh("LOG_BASTIONE2"), fatto_ssh("PORTA")}}},
    };
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.alias);
        std::vector<Registro> registri;
        for (const auto& [file, porta] : caso.tunnel) registri.emplace_back(file);
        auto p = parametri(caso.alias);
        ASSERT_EQ(p.salti.size(), caso.tunnel.size());
        auto c = ssh::Connessione::connetti(p);
        EXPECT_EQ(esegui(*c, "id -un"), fatto_ssh("UTENTE") + "\n");
        // Un MiB avanti e indietro per SFTP, sopra i tunnel.
        const std::string locale = casa.percorso() + "/dati",
                          ritorno = casa.percorso() + "/ritorno";
        std::string dati(1 << 20, '\0');
        for (size_t i = 0; i < dati.size(); ++i) dati[i] = static_cast<char>(i * 7919 >> 3);
        prove::scrivi_file(locale, dati);
        auto sftp = c->apri_sftp();
        const std::string remoto = sftp->normalizza(".") + "/salti-prova.bin";
        sftp->invia(locale, remoto);
        sftp->ricevi(remoto, ritorno);
        sftp->rimuovi(remoto);
        EXPECT_TRUE(prove::leggi_file(ritorno) == dati);
        for (size_t i = 0; i < registri.size(); ++i)
            EXPECT_TRUE(registri[i].attende("target 127.0.0.1 port " + caso.tunnel[i].second))
                << registri[i].nuovo();
        sftp->chiudi();
        c->chiudi();
        for (auto& r : registri) EXPECT_TRUE(r.attende("Disconnected from")) << r.nuovo();
    }
}

// Un salto che chiede la password e uno spento: l'errore nomina la tappa, entro il
// limite di connessione.
TEST_F(Salti, GliErroriNominanoLaTappa) {
    scrivi_config(std::string(CONFIG) + "Host spento\n  HostName 127.0.0.1\n  Port " +
                  std::to_string(porta_chiusa()) + "\n");
    prove::scrivi_file(casa.percorso() + "/.ssh/altri/b.conf",
                       "Host bastione1\n  HostName 127.0.0.1\n  Port " +
                           fatto_ssh("PORTA_BASTIONE1") + "\n  User " + fatto_ssh("UTENTE") + "\n");
    struct Caso {
        const char* alias;
        const char* tappa;
        const char* testo;
    } casi[] = {
        {"sito-chiede", "bastione1", "password"},
        {"sito-spento", "spento", "Connection refused"},
    };
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.alias);
        const auto inizio = std::chrono::steady_clock::now();
        try {
            ssh::Connessione::connetti(parametri(caso.alias));
            ADD_FAILURE() << "connessione riuscita";
        } catch (const ssh::ErroreTappa& e) {
            EXPECT_EQ(e.tappa.rfind(caso.tappa, 0), 0u) << e.tappa;
            EXPECT_NE(std::string(e.what()).find(caso.testo), std::string::npos) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - inizio, 15s);
    }
    // Il primo salto spento: nomina lui.
    auto p = parametri("sito-uno");
    p.salti[0].porta = porta_chiusa();
    try {
        ssh::Connessione::connetti(p);
        ADD_FAILURE() << "connessione riuscita";
    } catch (const ssh::ErroreTappa& e) {
        EXPECT_EQ(e.tappa.rfind("bastione1", 0), 0u) << e.tappa;
    }
}

// Un file di configurazione rotto non impedisce di connettersi a un nome qualsiasi.
TEST_F(Salti, ConfigurazioneRottaNonFermaLaConnessione) {
    prove::scrivi_file(casa.percorso() + "/.ssh/config", "Host sito\n  Port \"2222\n");
    auto p = parametri("127.0.0.1", std::stoi(fatto_ssh("PORTA")));
    p.password = fatto_ssh("PASSWORD");
    EXPECT_TRUE(p.salti.empty());
    auto c = ssh::Connessione::connetti(p);
    EXPECT_EQ(esegui(*c, "id -un"), fatto_ssh("UTENTE") + "\n");
}

// UserKnownHostsFile e HostKeyAlias di un salto arrivano alla verifica della sua
// chiave: un file dell'utente che dà al bastione un'altra chiave la fa rifiutare.
TEST_F(Salti, KnownHostsDellaConfigurazionePerIlSalto) {
    const std::string altra = prove::esegui_locale(
        "d=$(mktemp -d) && ssh-keygen -q -t ed25519 -N '' -f $d/k && cut -d' ' -f1,2 $d/k.pub "
        "&& rm -rf $d");
    prove::scrivi_file(casa.percorso() + "/.ssh/noti_miei",
                       "[nome-del-bastione]:" + fatto_ssh("PORTA_BASTIONE1") + " " + altra);
    scrivi_config(
        "Host sito\n  HostName 127.0.0.1\n  Port @PORTA@\n  ProxyJump bastione1\n"
        "Host bastione1\n  HostName 127.0.0.1\n  Port @B1@\n  User @UTENTE@\n"
        "  HostKeyAlias nome-del-bastione\n  UserKnownHostsFile ~/.ssh/noti_miei\n"
        "Host *\n  IdentityFile @CHIAVE@\n");
    auto p = parametri("sito");
    std::vector<ssh::ChiaveHost> viste;
    p.verifica_host = [&](const ssh::ChiaveHost& k) {
        viste.push_back(k);
        return verifica_host(k).esito != EsitoHost::cambiato;
    };
    EXPECT_THROW(ssh::Connessione::connetti(p), ssh::ChiaveHostRifiutata);
    ASSERT_EQ(viste.size(), 1u);
    EXPECT_EQ(viste[0].host, "nome-del-bastione");
    EXPECT_EQ(viste[0].file_noti, (std::vector<std::string>{casa.percorso() + "/.ssh/noti_miei"}));
}
