// etichetta: ssh
// Ogni chiave che un utente può avere entra nel server di prova: RSA, ECDSA ed
// ed25519, nel formato di OpenSSH (quello di ssh-keygen) e in PEM, con e senza
// passphrase. Le chiavi sbagliate danno un testo che l'utente capisce.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "sessions/ssh/ssh.h"
#include "supporto/supporto.h"

using namespace ormeggio::ssh;
using namespace std::chrono_literals;
using prove::fatto_ssh;

namespace {

// Un file della tabella del server di prova: <tipo>_<formato>_<frase|nuda>.
struct Chiave {
    std::string nome, tipo, formato, file;
    bool protetta = false;
};

void PrintTo(const Chiave& c, std::ostream* os) {
    *os << c.nome;
}

std::vector<Chiave> tabella() {
    std::vector<Chiave> r;
    auto it = prove::fatti_ssh().find("CHIAVI_TABELLA");
    if (it == prove::fatti_ssh().end()) return r;
    for (const auto& voce : std::filesystem::directory_iterator(it->second)) {
        if (voce.path().extension() == ".pub") continue;
        Chiave c;
        c.nome = voce.path().filename().string();
        c.file = voce.path().string();
        auto a = c.nome.find('_'), b = c.nome.rfind('_');
        c.tipo = c.nome.substr(0, a);
        if (a != b) c.formato = c.nome.substr(a + 1, b - a - 1);
        c.protetta = c.nome.substr(b + 1) == "frase";
        r.push_back(c);
    }
    std::sort(r.begin(), r.end(), [](auto& x, auto& y) { return x.nome < y.nome; });
    return r;
}

std::string minuscolo(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Un testo per l'utente, non un codice della libreria ("-16", "error -", LIBSSH2_…).
void senza_codici(const std::string& testo) {
    EXPECT_EQ(testo.find("LIBSSH"), std::string::npos) << testo;
    EXPECT_EQ(minuscolo(testo).find("error -"), std::string::npos) << testo;
    EXPECT_FALSE(std::regex_search(testo, std::regex(R"((^|[\s(\[:=])-[0-9]+\b)"))) << testo;
}

ParametriConnessione con_chiave(const std::string& file, std::optional<std::string> frase) {
    auto p = prove::parametri_server_prova();
    p.password.reset();
    p.chiave = file;
    p.passphrase = std::move(frase);
    return p;
}

// Il testo dell'errore di una connessione che deve fallire; vuoto se è riuscita.
std::string errore_di(const ParametriConnessione& p) {
    try {
        Connessione::connetti(p)->chiudi();
        ADD_FAILURE() << "connessione riuscita con " << p.chiave;
    } catch (const Errore& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "non un ssh::Errore: " << e.what();
    }
    return "";
}

// Senza agente: una chiave rifiutata non deve essere coperta da quelle dell'agente.
class ConChiavi : public testing::Test {
  protected:
    static void SetUpTestSuite() { ::unsetenv("SSH_AUTH_SOCK"); }
};

class OgniChiave : public testing::TestWithParam<Chiave> {
  protected:
    static void SetUpTestSuite() { ::unsetenv("SSH_AUTH_SOCK"); }
};

}  // namespace

TEST_F(ConChiavi, LaTabellaHaOgniTipoEFormato) {
    std::vector<std::string> nomi;
    for (const auto& c : tabella()) nomi.push_back(c.nome);
    for (const char* atteso :
         {"rsa_openssh_nuda", "rsa_openssh_frase", "rsa_pem_nuda", "rsa_pem_frase",
          "ecdsa_openssh_nuda", "ecdsa_openssh_frase", "ecdsa_pem_nuda", "ecdsa_pem_frase",
          "ed25519_openssh_nuda", "ed25519_openssh_frase"})
        EXPECT_NE(std::find(nomi.begin(), nomi.end(), atteso), nomi.end())
            << atteso << " manca in " << fatto_ssh("CHIAVI_TABELLA");
}

TEST_P(OgniChiave, EntraEdEsegueUnComando) {
    const Chiave& c = GetParam();
    // Il file è davvero nel formato che il nome dice.
    const std::string testo = prove::leggi_file(c.file);
    const std::string intestazione = c.formato == "openssh" ? "-----BEGIN OPENSSH PRIVATE KEY-----"
                                     : c.tipo == "rsa"      ? "-----BEGIN RSA PRIVATE KEY-----"
                                                            : "-----BEGIN EC PRIVATE KEY-----";
    ASSERT_EQ(testo.rfind(intestazione, 0), 0u) << c.file;
    if (c.formato == "pem") {
        EXPECT_EQ(testo.find("ENCRYPTED") != std::string::npos, c.protetta);
    }

    // Una chiave senza passphrase entra anche se l'utente ne scrive una.
    std::vector<std::optional<std::string>> frasi;
    if (c.protetta)
        frasi = {fatto_ssh("PASSPHRASE")};
    else
        frasi = {std::nullopt, std::string("una passphrase superflua")};
    for (const auto& frase : frasi) {
        SCOPED_TRACE(frase ? "passphrase \"" + *frase + "\"" : "senza passphrase");
        auto inizio = std::chrono::steady_clock::now();
        try {
            auto conn = Connessione::connetti(con_chiave(c.file, frase));
            std::chrono::duration<double, std::milli> ms =
                std::chrono::steady_clock::now() - inizio;
            std::printf("[ %s ] accesso in %.0f ms\n", c.nome.c_str(), ms.count());
            auto canale = conn->apri_canale("id -un");
            canale->chiudi_scrittura();
            std::string uscita, errori;
            canale->leggi_tutto(uscita, errori, 10s);
            EXPECT_EQ(uscita, fatto_ssh("UTENTE") + "\n") << errori;
            EXPECT_EQ(canale->attendi_uscita(10s), 0);
            canale->chiudi();
            conn->chiudi();
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.nome << ": " << e.what();
        }
    }

    if (!c.protetta) return;
    // Passphrase sbagliata o mancante: l'errore lo dice con parole, non con un codice.
    for (const auto& frase :
         {std::optional<std::string>("non questa"), std::optional<std::string>()}) {
        SCOPED_TRACE(frase ? "passphrase sbagliata" : "passphrase mancante");
        auto inizio = std::chrono::steady_clock::now();
        const std::string e = errore_di(con_chiave(c.file, frase));
        std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - inizio;
        std::printf("[ %s, %s ] %.0f ms: %s\n", c.nome.c_str(),
                    frase ? "passphrase sbagliata" : "senza passphrase", ms.count(), e.c_str());
        EXPECT_NE(minuscolo(e).find("passphrase"), std::string::npos) << e;
        senza_codici(e);
    }
}

INSTANTIATE_TEST_SUITE_P(Tabella, OgniChiave, testing::ValuesIn(tabella()),
                         [](const testing::TestParamInfo<Chiave>& i) { return i.param.nome; });

TEST_F(ConChiavi, FileCheNonSonoChiaviUsabiliLoNominano) {
    const std::string cartella = prove::cartella_temporanea("chiavi");
    const std::string non_chiave = cartella + "/id_finta";
    prove::scrivi_file(non_chiave, "questa non è una chiave privata\n");
    struct Caso {
        const char* nome;
        std::string file;
    } casi[] = {
        {"file che non è una chiave", non_chiave},
        // DSA, che il server non accetta più (o, se ssh-keygen non la sa fare, un file
        // che non è una chiave).
        {"chiave non supportata", fatto_ssh("CHIAVE_NON_SUPPORTATA")},
        {"file che non esiste", cartella + "/non_esiste"},
    };
    for (const auto& caso : casi) {
        SCOPED_TRACE(caso.nome);
        const std::string e = errore_di(con_chiave(caso.file, std::nullopt));
        std::printf("[ %s ] %s\n", caso.nome, e.c_str());
        EXPECT_NE(e.find(caso.file), std::string::npos) << e;
        senza_codici(e);
    }
    std::filesystem::remove_all(cartella);
}
