// etichetta: unit
#include "sessions/host_noti.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "sessions/file_json.h"
#include "supporto/supporto.h"

namespace fs = std::filesystem;
using namespace ormeggio;

namespace {


// Chiavi vere fatte da ssh-keygen: nome -> riga .pub e impronta secondo ssh-keygen -l.
struct ChiaveVera {
    // tipo is the first field of the .pub line and base64 the second; blob is base64 decoded to
    // raw bytes, which is the form ssh::ChiaveHost carries, and impronta is the second field of
    // `ssh-keygen -l` output.
    std::string tipo, base64, blob, impronta;
};

// Keys are generated once per suite and kept in static members shared by every test, while each
// test gets its own CasaTemporanea; the config and .ssh paths used below are read through it.
class HostNoti : public testing::Test {
  protected:
    // Keys A and B are both ed25519 but differ, so together they produce the "changed key" cases;
    // C is ecdsa, so next to A it produces the "other type" cases. `-N ''` gives an empty
    // passphrase so ssh-keygen never prompts.
    static void SetUpTestSuite() {
        cartella = prove::cartella_temporanea("chiavi_host");
        for (const auto& [nome, tipo] : std::map<std::string, std::string>{
                 {"A", "ed25519"}, {"B", "ed25519"}, {"C", "ecdsa"}}) {
            const std::string f = cartella + "/" + nome;
            prove::esegui_locale("ssh-keygen -q -t " + tipo + " -N '' -f " + f);
            ChiaveVera k;
            std::string riga = prove::leggi_file(f + ".pub");
            // A .pub line reads "type base64 comment"; the type ends at the first space and the
            // base64 ends at the second, or at the end of the line when there is no comment, since
            // substr clamps an npos-derived length.
            auto spazio = riga.find(' ');
            k.tipo = riga.substr(0, spazio);
            k.base64 = riga.substr(spazio + 1, riga.find(' ', spazio + 1) - spazio - 1);
            // Decoding through the shell yields the exact key bytes a server would send, so
            // verification is fed the same bytes as in a real connection.
            k.blob = prove::esegui_locale("printf %s " + k.base64 + " | base64 -d");
            // The output reads "bits SHA256:... comment (TYPE)", and the fingerprint is the text
            // between the first and second spaces.
            std::string l = prove::esegui_locale("ssh-keygen -l -E sha256 -f " + f + ".pub");
            k.impronta = l.substr(l.find(' ') + 1, l.find(' ', l.find(' ') + 1) - l.find(' ') - 1);
            chiavi[nome] = k;
        }
    }
    // Removes the generated keys once, after the last test of the suite.
    static void TearDownTestSuite() { fs::remove_all(cartella); }

    // Builds the key as a server at host:porta would present it, from one of the generated keys;
    // the last member is left empty.
    static ssh::ChiaveHost presenta(const std::string& host, int porta, const std::string& nome) {
        const auto& k = chiavi.at(nome);
        return {host, porta, k.tipo, k.blob, {}};
    }
    // "nomi A" diventa "nomi ssh-ed25519 AAAA..." con la chiave A.
    static std::string riga(const std::string& nomi, const std::string& nome,
                            const std::string& coda = "") {
        // coda is appended straight after base64 with no separator, so callers pass their own
        // leading space, or "\r" to imitate CRLF.
        const auto& k = chiavi.at(nome);
        return nomi + " " + k.tipo + " " + k.base64 + coda + "\n";
    }
    // Writes the program's own known-hosts file, creating the config folder first so the write has
    // somewhere to go.
    static void scrivi_nostro(const std::string& testo) {
        fs::create_directories(CARTELLA_CONFIG());
        prove::scrivi_file(FILE_HOST_NOTI(), testo);
    }
    // Writes the user's file, creating its parent folder, which the tests also use as the user's
    // .ssh folder.
    static void scrivi_utente(const std::string& testo) {
        fs::create_directories(fs::path(FILE_HOST_NOTI_UTENTE()).parent_path());
        prove::scrivi_file(FILE_HOST_NOTI_UTENTE(), testo);
    }

    // A fresh one is built for each test, so the files of one test are never seen by another.
    prove::CasaTemporanea casa;
    // Filled in SetUpTestSuite and only read afterwards, except that operator[] on a name that is
    // always present.
    static inline std::string cartella;
    static inline std::map<std::string, ChiaveVera> chiavi;
};

}  // namespace

// rfind with start position 0 is a starts-with check for the "SHA256:" prefix that ssh-keygen
// prints.
TEST_F(HostNoti, ImprontaComeSshKeygen) {
    for (const auto& [nome, k] : chiavi) {
        EXPECT_EQ(impronta_sha256(k.blob), k.impronta) << nome;
        EXPECT_EQ(k.impronta.rfind("SHA256:", 0), 0u) << k.impronta;
    }
}

TEST_F(HostNoti, NostroFilePrivatoNelFormatoDiOpenSsh) {
    ASSERT_FALSE(fs::exists(CARTELLA_CONFIG()));
    ricorda_host(presenta("127.0.0.1", 2222, "A"));
    ricorda_host(presenta("Server.Example", 22, "C"));
    EXPECT_EQ(prove::modo(CARTELLA_CONFIG()), 0700u);
    EXPECT_EQ(prove::modo(FILE_HOST_NOTI()), 0600u);
    EXPECT_EQ(prove::leggi_file(FILE_HOST_NOTI()),
              riga("[127.0.0.1]:2222", "A") + riga("server.example", "C"));
    // Nessun temporaneo resta accanto.
    EXPECT_EQ(std::distance(fs::directory_iterator(CARTELLA_CONFIG()), fs::directory_iterator()),
              1);

    // Il file lo capisce anche OpenSSH.
    const std::string trovato =
        prove::esegui_locale("ssh-keygen -F '[127.0.0.1]:2222' -f " + FILE_HOST_NOTI() + " 2>&1");
    // ssh-keygen -F looks the bracketed host up in our file; finding key A's base64 in the output
    // shows OpenSSH parses the line.
    EXPECT_NE(trovato.find(chiavi["A"].base64), std::string::npos) << trovato;

    // Una chiave nuova per lo stesso host e porta sostituisce la vecchia; le altre
    // righe restano, anche commenti e righe che non capiamo.
    scrivi_nostro("# appunto\n" + prove::leggi_file(FILE_HOST_NOTI()) + "riga storta\n" +
                  riga("altro,[127.0.0.1]:2222", "A"));
    ricorda_host(presenta("127.0.0.1", 2222, "B"));
    EXPECT_EQ(prove::leggi_file(FILE_HOST_NOTI()), "# appunto\n" + riga("server.example", "C") +
                                                       "riga storta\n" + riga("altro", "A") +
                                                       riga("[127.0.0.1]:2222", "B"));
    // Rewriting the file does not widen its mode.
    EXPECT_EQ(prove::modo(FILE_HOST_NOTI()), 0600u);
}

// Una cartella già aperta agli altri (una versione vecchia) torna privata.
TEST_F(HostNoti, CartellaGiaEsistenteSiStringe) {
    fs::create_directories(CARTELLA_CONFIG());
    // replace sets exactly 0755, as an older version would have left it, so the next check shows
    // ricorda_host narrows an existing folder to 0700.
    fs::permissions(CARTELLA_CONFIG(), fs::perms(0755), fs::perm_options::replace);
    ricorda_host(presenta("h.example", 22, "A"));
    EXPECT_EQ(prove::modo(CARTELLA_CONFIG()), 0700u);
    EXPECT_EQ(prove::modo(FILE_HOST_NOTI()), 0600u);
}

TEST_F(HostNoti, Verifica) {
    // nostro and utente are file contents, and empty means that file is not written; presentata
    // and vecchia name keys in chiavi.
    struct Caso {
        const char* descrizione;
        std::string nostro, utente;
        std::string host;
        int porta;
        std::string presentata;
        EsitoHost esito;
        std::string vecchia;  // chiave di cui si mostra l'impronta registrata
    };
    // Points to note: a port-22 host matches only the bare name, never "[h]:22"; a stored key of
    // another type gives altro_tipo, not cambiato; a matching key in either file beats a differing
    // one; and "@revoked" overrides a match.
    const Caso casi[] = {
        {"nessun file", "", "", "h.example", 22, "A", EsitoHost::sconosciuto, ""},
        {"nostra, uguale", riga("[127.0.0.1]:2222", "A"), "", "127.0.0.1", 2222, "A",
         EsitoHost::noto, ""},
        {"nostra, diversa", riga("[127.0.0.1]:2222", "A"), "", "127.0.0.1", 2222, "B",
         EsitoHost::cambiato, "A"},
        {"altra porta", riga("[127.0.0.1]:2222", "A"), "", "127.0.0.1", 22, "B",
         EsitoHost::sconosciuto, ""},
        {"porta 22 senza parentesi", riga("h.example", "A"), "", "H.Example", 22, "A",
         EsitoHost::noto, ""},
        {"[host]:22 non vale per la 22", riga("[h.example]:22", "A"), "", "h.example", 22, "B",
         EsitoHost::sconosciuto, ""},
        {"riga di un altro host", riga("altro.example", "A"), riga("altro.example", "B"),
         "h.example", 22, "B", EsitoHost::sconosciuto, ""},
        {"utente, elenco con maiuscole e commento", "",
         riga("x.example,H.EXAMPLE,[h.example]:2222", "A", " commento qualunque"), "h.example",
         2222, "A", EsitoHost::noto, ""},
        {"utente, solo un altro tipo: non cambiata", "", riga("h.example", "C"), "h.example", 22,
         "A", EsitoHost::altro_tipo, "C"},
        {"la chiave uguale vince su una diversa", riga("h.example", "B"), riga("h.example", "A"),
         "h.example", 22, "A", EsitoHost::noto, ""},
        {"si mostra la vecchia dello stesso tipo", riga("h.example", "C"), riga("h.example", "B"),
         "h.example", 22, "A", EsitoHost::cambiato, "B"},
        {"modello e negazione", "", riga("*.example.org,!bad.example.org", "A"), "www.example.org",
         22, "A", EsitoHost::noto, ""},
        {"negazione che esclude", "", riga("*.example.org,!bad.example.org", "B"),
         "bad.example.org", 22, "A", EsitoHost::sconosciuto, ""},
        {"commenti, righe vuote, CRLF e spazi", "# h.example " + chiavi["B"].base64 + "\n\n",
         "  " + riga("h.example", "A", "\r") + "\t\n", "h.example", 22, "A", EsitoHost::noto, ""},
        {"righe malformate saltate", "",
         "h.example\n"
         "h.example ssh-ed25519\n"
         "h.example ssh-ed25519 !!!!\n"
         "h.example ssh-ed25519 " +
             chiavi["B"].base64.substr(1) +
             "\n"
             "h.example ssh-rsa " +
             chiavi["C"].base64 +
             "\n"
             "|1|corto|x ssh-ed25519 " +
             chiavi["B"].base64 + "\n" + riga("@cert-authority h.example", "B") +
             riga("h.example", "A"),
         "h.example", 22, "A", EsitoHost::noto, ""},
        {"solo righe malformate", "",
         "h.example ssh-ed25519 !!!!\n" + riga("@cert-authority h.example", "B"), "h.example", 22,
         "A", EsitoHost::sconosciuto, ""},
        {"revocata anche se nota", riga("h.example", "A"), riga("@revoked *", "A"), "h.example", 22,
         "A", EsitoHost::revocata, ""},
        {"revocata un'altra chiave", riga("h.example", "A"), riga("@revoked *", "B"), "h.example",
         22, "A", EsitoHost::noto, ""},
    };
    // Both folders are cleared for every case because casa lives for the whole test, and files
    // from one case would otherwise decide the next.
    for (const auto& c : casi) {
        fs::remove_all(casa.percorso() + "/.config");
        fs::remove_all(casa.percorso() + "/.ssh");
        if (!c.nostro.empty()) scrivi_nostro(c.nostro);
        if (!c.utente.empty()) scrivi_utente(c.utente);
        auto v = verifica_host(presenta(c.host, c.porta, c.presentata));
        EXPECT_EQ(v.esito, c.esito) << c.descrizione;
        // The new fingerprint is always the presented key's fingerprint, whatever the outcome.
        EXPECT_EQ(v.impronta_nuova, chiavi[c.presentata].impronta) << c.descrizione;
        // chiavi is only indexed when vecchia is set; otherwise the old fingerprint and the old
        // type must both be empty.
        EXPECT_EQ(v.impronta_vecchia, c.vecchia.empty() ? "" : chiavi[c.vecchia].impronta)
            << c.descrizione;
        EXPECT_EQ(v.tipo_vecchio, c.vecchia.empty() ? "" : chiavi[c.vecchia].tipo) << c.descrizione;
    }
}

// Nomi cifrati da ssh-keygen -H vero: HMAC-SHA1 del nome, "[host]:porta" compreso.
TEST_F(HostNoti, FileDellUtenteCifratoDaSshKeygen) {
    // Three plain lines are written, then real ssh-keygen -H replaces their names with hashes, so
    // lookups have to hash the queried name, bracketed form included.
    scrivi_utente(riga("[127.0.0.1]:2222", "A") + riga("h.example", "C") +
                  riga("altro.example", "B"));
    std::string uscita =
        prove::esegui_locale("ssh-keygen -H -f " + FILE_HOST_NOTI_UTENTE() + " 2>&1");
    const std::string cifrato = prove::leggi_file(FILE_HOST_NOTI_UTENTE());
    // The host names must be gone and the file must start with the "|1|" hashed marker; uscita is
    // printed only when this fails.
    ASSERT_EQ(cifrato.find("127.0.0.1"), std::string::npos) << uscita << cifrato;
    ASSERT_EQ(cifrato.find("h.example"), std::string::npos) << cifrato;
    ASSERT_EQ(cifrato.rfind("|1|", 0), 0u) << cifrato;

    struct Caso {
        std::string host;
        int porta;
        std::string presentata;
        EsitoHost esito;
    };
    const Caso casi[] = {
        {"127.0.0.1", 2222, "A", EsitoHost::noto},
        {"127.0.0.1", 2222, "B", EsitoHost::cambiato},
        {"127.0.0.1", 2223, "A", EsitoHost::sconosciuto},
        {"127.0.0.1", 22, "A", EsitoHost::sconosciuto},
        {"H.example", 22, "C", EsitoHost::noto},
        {"h.example", 22, "A", EsitoHost::altro_tipo},
        {"altro.example", 22, "B", EsitoHost::noto},
    };
    for (const auto& c : casi)
        EXPECT_EQ(verifica_host(presenta(c.host, c.porta, c.presentata)).esito, c.esito)
            << c.host << ":" << c.porta << " " << c.presentata;
}

// Each host is verified, remembered, then verified again, and the final noto must come from our
// file, since the user's file is never changed.
TEST_F(HostNoti, IlFileDellUtenteNonSiScriveMai) {
    const std::string contenuto = riga("h.example", "A") + riga("[127.0.0.1]:2222", "C");
    scrivi_utente(contenuto);
    const auto prima = fs::last_write_time(FILE_HOST_NOTI_UTENTE());
    for (const auto& [host, porta] : std::vector<std::pair<std::string, int>>{
             {"h.example", 22}, {"127.0.0.1", 2222}, {"nuovo.example", 22}}) {
        // The first call, before anything is remembered, must not write either.
        verifica_host(presenta(host, porta, "B"));
        ricorda_host(presenta(host, porta, "B"));
        EXPECT_EQ(verifica_host(presenta(host, porta, "B")).esito, EsitoHost::noto) << host;
    }
    EXPECT_EQ(prove::leggi_file(FILE_HOST_NOTI_UTENTE()), contenuto);
    // The modification time is checked too, so even rewriting identical content would fail the
    // test.
    EXPECT_EQ(fs::last_write_time(FILE_HOST_NOTI_UTENTE()), prima);
    // Exactly one entry in .ssh means no temporary or backup file was left beside the user's file.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(casa.percorso() + "/.ssh"), fs::directory_iterator()),
        1);
    // Our file holds one line per remembered host, in call order.
    EXPECT_EQ(prove::leggi_file(FILE_HOST_NOTI()),
              riga("h.example", "B") + riga("[127.0.0.1]:2222", "B") + riga("nuovo.example", "B"));

    // Senza ~/.ssh la cartella non nasce.
    fs::remove_all(casa.percorso() + "/.ssh");
    // With .ssh removed, remembering a host still works but does not recreate that folder.
    ricorda_host(presenta("h.example", 22, "A"));
    EXPECT_FALSE(fs::exists(casa.percorso() + "/.ssh"));
}

// A space or a comma in a host would break a known_hosts line, because names are comma-separated
// and the fields are space-separated; an empty type or blob leaves nothing to store.
TEST_F(HostNoti, NomiNonRegistrabiliRifiutati) {
    for (const auto& k : {ssh::ChiaveHost{"h example", 22, chiavi["A"].tipo, chiavi["A"].blob, {}},
                          ssh::ChiaveHost{"a,b", 22, chiavi["A"].tipo, chiavi["A"].blob, {}},
                          ssh::ChiaveHost{"h.example", 22, "", chiavi["A"].blob, {}},
                          ssh::ChiaveHost{"h.example", 22, chiavi["A"].tipo, "", {}}})
        EXPECT_THROW(ricorda_host(k), std::invalid_argument) << k.host;
    // All four calls throw before anything is written, so the file is never created.
    EXPECT_FALSE(fs::exists(FILE_HOST_NOTI()));
}

// I tipi noti di un host, senza doppioni né revocate, nell'ordine dei file; e
// l'elenco degli algoritmi che ne viene, con i tipi noti davanti.
TEST_F(HostNoti, TipiNotiPrimaNelloScambio) {
    // Our file comes first, so C leads; user line B has the same type as A and is a duplicate; the
    // revoked line and altro.example add nothing.
    scrivi_nostro(riga("h.example", "C"));
    scrivi_utente(riga("h.example", "A") + riga("h.example", "B") + riga("@revoked h.example", "C") +
                  riga("altro.example", "C"));
    EXPECT_EQ(tipi_noti({"h.example", 22, "", "", {}}),
              (std::vector<std::string>{chiavi["C"].tipo, chiavi["A"].tipo}));
    // Port 2222 has no lines of its own, so no types are known for it.
    EXPECT_TRUE(tipi_noti({"h.example", 2222, "", "", {}}).empty());

    // From these cases the default order is ssh-ed25519, ecdsa 521, 384, 256, rsa-sha2-512,
    // rsa-sha2-256; known types move to the front, ssh-rsa becomes both rsa-sha2 names, and no
    // types or only ssh-dss gives an empty string.
    struct Caso {
        std::vector<std::string> tipi;
        std::string atteso;
    } casi[] = {
        {{}, ""},
        {{"ssh-dss"}, ""},
        {{"ecdsa-sha2-nistp256"},
         "ecdsa-sha2-nistp256,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,rsa-sha2-512,"
         "rsa-sha2-256"},
        {{"ssh-rsa", "ssh-ed25519"},
         "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
         "ecdsa-sha2-nistp256"},
    };
    for (const auto& c : casi)
        EXPECT_EQ(algoritmi_chiave_host(c.tipi), c.atteso) << testing::PrintToString(c.tipi);
}
