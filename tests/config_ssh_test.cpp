/*
 * Tests reading and resolving ssh_config-style files: matching of Host patterns,
 * `ConfigSsh::leggi` on a file tree with Include, `cerca` giving one host's values as written, and
 * `risolvi` turning them into a `Catena` of jump hops with expanded paths. Each test writes its
 * files under a `prove::CasaTemporanea` and passes that folder as the home, so `~`, `%d` and
 * relative Include lines resolve inside it. A malformed file is dropped whole, while the file that
 * includes it keeps its own lines. Include loops, or nesting that goes too deep, leave an error in
 * `errore()`, and `risolvi` then throws that same text.
 */
#include "sessions/config_ssh.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "supporto/supporto.h"

using namespace ormeggio;

// Each case pairs the pattern list of one Host line with a name. Together they show that matching
// ignores case, `?` takes exactly one character, `*` also spans dots, a matching `!` pattern
// vetoes the whole list, and a list made only of negations matches nothing.
TEST(ConfigSsh, ModelliDiHost) {
    struct Caso {
        std::vector<std::string> modelli;
        const char* nome;
        bool atteso;
    } casi[] = {
        {{"*"}, "web1", true},
        {{"web?"}, "web1", true},
        {{"web?"}, "web12", false},
        {{"*.interno"}, "db.interno", true},
        {{"*.interno"}, "interno", false},
        {{"WEB1"}, "web1", true},
        {{"*", "!bastione"}, "bastione", false},
        {{"*", "!bastione"}, "web1", true},
        {{"!bastione"}, "web1", false},  // solo negazioni: nessuna corrispondenza
        {{"a", "b*"}, "bravo", true},
        {{"*.it", "!*.prova.it"}, "x.prova.it", false},
    };
    for (const auto& c : casi)
        EXPECT_EQ(corrisponde_host(c.modelli, c.nome), c.atteso)
            << c.nome << " contro " << ::testing::PrintToString(c.modelli);
}

// Una configurazione con Include, modelli e valori ripetuti, letta per intero.
class ConfigSshFile : public ::testing::Test {
  protected:
    // Only 10-web.conf matches the top-level glob `1*.conf`. 20-db.conf is pulled in only from
    // inside the db block, so its bare Port line reaches db and no other host.
    void SetUp() override {
        std::filesystem::create_directories(casa.percorso() + "/.ssh/conf.d");
        prove::scrivi_file(casa.percorso() + "/.ssh/conf.d/10-web.conf",
                           "Host web1\n"
                           "  HostName 10.0.0.7\n"
                           "  IdentityFile ~/.ssh/chiave_web\n");
        prove::scrivi_file(casa.percorso() + "/.ssh/conf.d/20-db.conf",
                           "# solo dentro il blocco che include\n"
                           "Port 2200\n");
        // The Include comes before every Host block, so its HostName for web1 is seen first. The
        // file also has `key=value` and `key = value` forms, a quoted user containing a space, a
        // keyword no parser knows (which must not spoil the file), and `Host * !db`, which keeps
        // db out of the IdentityFile line.
        prove::scrivi_file(casa.percorso() + "/.ssh/config",
                           "# commento\n"
                           "Include conf.d/1*.conf\n"
                           "Host web1 web2\n"
                           "    Port 2222\n"
                           "    User deploy\n"
                           "    HostName ignorato.example\n"
                           "    ProxyJump bastione\n"
                           "Host db\n"
                           "    Include ~/.ssh/conf.d/20-db.conf\n"
                           "    HostName %h.interno\n"
                           "    IdentitiesOnly yes\n"
                           "    ConnectTimeout 40\n"
                           "    ProxyJump none\n"
                           "Match host web1\n"
                           "    User da-match\n"
                           "Host bastione\n"
                           "    HostName=bastione.example\n"
                           "    Port = 2022\n"
                           "    User \"salta tutto\"\n"
                           "    ProxyJump none\n"
                           "    HostKeyAlias bastione-chiave\n"
                           "Host * !db\n"
                           "    IdentityFile %d/.ssh/id_%r@%h\n"
                           "    UserKnownHostsFile ~/.ssh/noti_1 ~/.ssh/noti_2\n"
                           "    SconosciutaDelTutto qualcosa\n"
                           "Host *\n"
                           "    User tutti\n"
                           "    ProxyJump ultimo\n");
    }
    // The temporary home is passed as the second argument; the `risolvi` expectations show `~` and
    // `%d` expanding against it.
    ConfigSsh leggi() const {
        return ConfigSsh::leggi(casa.percorso() + "/.ssh/config", casa.percorso());
    }
    prove::CasaTemporanea casa;
};

TEST_F(ConfigSshFile, PrimoValoreVinceEIncludeAlSuoPosto) {
    const ConfigSsh c = leggi();
    const std::string k = casa.percorso();
    // `cerca` returns values as written, with `~`, `%d`, `%r` and `%h` still in them. IdentityFile
    // collects one entry from each matching block in file order, and the two UserKnownHostsFile
    // words on one line become two entries, while single-valued keywords keep their first value.
    const HostConfigurato w = c.cerca("web1");
    EXPECT_EQ(w.host, "10.0.0.7");  // dall'Include, che viene prima
    EXPECT_EQ(w.porta, 2222);
    EXPECT_EQ(w.utente, "deploy");  // non quello del Match, né quello di Host *
    EXPECT_EQ(w.salti, "bastione");
    EXPECT_EQ(w.chiavi, (std::vector<std::string>{"~/.ssh/chiave_web", "%d/.ssh/id_%r@%h"}));
    EXPECT_EQ(w.file_host_noti, (std::vector<std::string>{"~/.ssh/noti_1", "~/.ssh/noti_2"}));

    // `%h.interno` takes `%h` from the name being looked up, so "db" becomes db.interno. No
    // earlier block gives db a User, so it falls through to `Host *`.
    const HostConfigurato d = c.cerca("db");
    EXPECT_EQ(d.host, "db.interno");
    EXPECT_EQ(d.porta, 2200);  // incluso dentro il blocco di db
    EXPECT_TRUE(d.solo_identita);
    EXPECT_EQ(d.timeout_secondi, 40);
    EXPECT_TRUE(d.chiavi.empty());  // escluso da "Host * !db"
    EXPECT_EQ(d.utente, "tutti");

    // The `=` and `" = "` forms both parse. The quoted user loses its quotes but keeps its space,
    // and `cerca` keeps `ProxyJump none` literally.
    const HostConfigurato b = c.cerca("bastione");
    EXPECT_EQ(b.host, "bastione.example");
    EXPECT_EQ(b.porta, 2022);
    EXPECT_EQ(b.utente, "salta tutto");
    EXPECT_EQ(b.salti, "none");
    EXPECT_EQ(b.alias_chiave, "bastione-chiave");

    // Un nome che nessun blocco nomina prende solo Host *.
    const HostConfigurato s = c.cerca("Sconosciuto.example");
    // A name that no block renames keeps itself as host, and its port stays an empty optional.
    EXPECT_EQ(s.host, "Sconosciuto.example");
    EXPECT_FALSE(s.porta);
    EXPECT_EQ(s.salti, "ultimo");

    // Il 20-db.conf non corrisponde a 1*.conf: la porta 2200 vale solo per db.
    EXPECT_EQ(c.cerca("web2").porta, 2222);
}

// `risolvi` expands the keys with the final user and host. For web1 with user deploy,
// `%d/.ssh/id_%r@%h` becomes the home plus `/.ssh/id_deploy@` followed by the HostName taken from
// the include.
TEST_F(ConfigSshFile, CatenaEValoriDelModulo) {
    const ConfigSsh c = leggi();
    const std::string k = casa.percorso();
    // Il modulo non dà porta né utente: valgono quelli della configurazione.
    Catena w = c.risolvi("web1", std::nullopt, std::nullopt);
    EXPECT_EQ(w.destinazione.host, "10.0.0.7");
    EXPECT_EQ(w.destinazione.porta, 2222);
    EXPECT_EQ(w.destinazione.utente, "deploy");
    EXPECT_EQ(w.destinazione.chiavi,
              (std::vector<std::string>{k + "/.ssh/chiave_web", k + "/.ssh/id_deploy@10.0.0.7"}));
    // The bastione hop is resolved through its own Host block, which gives its host, port and key
    // alias. Its `ProxyJump none` ends the chain there.
    ASSERT_EQ(w.salti.size(), 1u);
    EXPECT_EQ(w.salti[0].nome, "bastione");
    EXPECT_EQ(w.salti[0].host, "bastione.example");
    EXPECT_EQ(w.salti[0].porta, 2022);
    EXPECT_EQ(w.salti[0].alias_chiave, "bastione-chiave");

    // Porta e utente del modulo vincono.
    w = c.risolvi("web1", 2022, std::string("io"));
    EXPECT_EQ(w.destinazione.porta, 2022);
    EXPECT_EQ(w.destinazione.utente, "io");
    EXPECT_EQ(w.destinazione.chiavi[1], k + "/.ssh/id_io@10.0.0.7");

    // ConnectTimeout non oltre i 15 secondi; IdentitiesOnly arriva alla tappa.
    const Catena d = c.risolvi("db", std::nullopt, std::nullopt);
    EXPECT_EQ(d.timeout_secondi, 15);
    EXPECT_TRUE(d.destinazione.solo_identita);
    EXPECT_TRUE(d.salti.empty());
    // Un nome qualsiasi prende "ProxyJump ultimo" da Host *, e ultimo a sua volta: un giro.
    EXPECT_THROW(c.risolvi("altro", std::nullopt, std::nullopt), std::runtime_error);
}

TEST(ConfigSsh, CateneDiSalti) {
    prove::CasaTemporanea casa;
    std::filesystem::create_directories(casa.percorso() + "/.ssh");
    prove::scrivi_file(casa.percorso() + "/.ssh/config",
                       "Host dest\n  ProxyJump io@b1:2201,b2\n"
                       "Host b1\n  HostName 127.0.0.2\n  ProxyJump zero\n"
                       "Host b2\n  HostName 127.0.0.3\n  Port 2202\n  User due\n"
                       "Host sei\n  ProxyJump ssh://u@[::1]:2206\n"
                       "Host rotto\n  ProxyJump a:porta\n");
    const ConfigSsh c = ConfigSsh::leggi(casa.percorso() + "/.ssh/config", casa.percorso());
    // The form's port and user apply only to the destination. Hop zero, which has no block of its
    // own, gets port 22 and no user.
    const Catena d = c.risolvi("dest", 22, std::string("utente"));
    // b1 ha il suo ProxyJump: zero viene prima di tutto.
    ASSERT_EQ(d.salti.size(), 3u);
    EXPECT_EQ(d.salti[0].nome, "zero");
    EXPECT_EQ(d.salti[0].porta, 22);
    EXPECT_FALSE(d.salti[0].utente);
    EXPECT_EQ(d.salti[1].host, "127.0.0.2");
    EXPECT_EQ(d.salti[1].porta, 2201);
    EXPECT_EQ(d.salti[1].utente, "io");
    EXPECT_EQ(d.salti[2].host, "127.0.0.3");
    EXPECT_EQ(d.salti[2].porta, 2202);
    EXPECT_EQ(d.salti[2].utente, "due");
    // In the URI form the brackets around the IPv6 literal are stripped from the host.
    const Catena s = c.risolvi("sei", std::nullopt, std::nullopt);
    ASSERT_EQ(s.salti.size(), 1u);
    EXPECT_EQ(s.salti[0].host, "::1");
    EXPECT_EQ(s.salti[0].porta, 2206);
    EXPECT_EQ(s.salti[0].utente, "u");
    // A non-numeric port in a ProxyJump entry makes `risolvi` throw instead of skipping the hop.
    EXPECT_THROW(c.risolvi("rotto", std::nullopt, std::nullopt), std::runtime_error);
}

// Un file malformato si salta per intero, anche le righe buone che precede; un
// file incluso malformato non tocca chi lo include.
TEST(ConfigSsh, FileRottiSiSaltano) {
    // Each malformed text is included between two `Host a` blocks. The whole file is dropped,
    // including its valid HostName lines before the fault, while the includer keeps both the User
    // before the Include and the Port after it.
    struct Caso {
        const char* testo;
        const char* perche;
    } casi[] = {
        {"Host a\n  HostName x\n  Port abc\n", "porta non numerica"},
        {"Host a\n  HostName \"x\n", "virgolette aperte"},
        {"Host\n  HostName x\n", "Host senza nomi"},
        {"Host a\n  HostName\n", "parola senza valore"},
        {"Host a\n  IdentitiesOnly forse\n  HostName x\n", "valore non sì/no"},
    };
    for (const auto& c : casi) {
        prove::CasaTemporanea casa;
        std::filesystem::create_directories(casa.percorso() + "/.ssh");
        prove::scrivi_file(casa.percorso() + "/.ssh/rotto", c.testo);
        prove::scrivi_file(casa.percorso() + "/.ssh/config",
                           "Host a\n  User buono\nInclude rotto\nHost a\n  Port 2000\n");
        const ConfigSsh cfg = ConfigSsh::leggi(casa.percorso() + "/.ssh/config", casa.percorso());
        const HostConfigurato h = cfg.cerca("a");
        EXPECT_EQ(h.host, "a") << c.perche;
        EXPECT_EQ(h.utente, "buono") << c.perche;
        EXPECT_EQ(h.porta, 2000) << c.perche;
        // Read on its own, the broken file gives an empty configuration, so `cerca` falls back to
        // the plain name.
        const ConfigSsh solo = ConfigSsh::leggi(casa.percorso() + "/.ssh/rotto", casa.percorso());
        EXPECT_EQ(solo.cerca("a").host, "a") << c.perche;
    }
    // Un file che non si legge (una cartella) e uno che manca: configurazione vuota.
    prove::CasaTemporanea casa;
    // A directory in place of the config file cannot be read, and `leggi` yields an empty
    // configuration without throwing.
    std::filesystem::create_directories(casa.percorso() + "/.ssh/config");
    EXPECT_EQ(ConfigSsh::leggi(casa.percorso() + "/.ssh/config", casa.percorso()).cerca("a").host,
              "a");
    EXPECT_EQ(ConfigSsh::leggi(casa.percorso() + "/manca", casa.percorso()).cerca("a").host, "a");
}

// The cases cover `~` and relative paths going under the home, `%d` as the home, `%h` as host,
// `%r` as remote user, `%%` as a literal percent sign, and `%u` as the local account name from
// passwd.
TEST(ConfigSsh, EspansioneDeiPercorsi) {
    // `getpwuid` can return null; the `%u` case is then skipped inside the loop.
    const passwd* pw = ::getpwuid(::getuid());
    const char* u = pw ? pw->pw_name : nullptr;
    struct Caso {
        const char* dato;
        std::string atteso;
    } casi[] = {
        {"~/.ssh/id", "/casa/.ssh/id"},
        {"%d/k_%h_%r", "/casa/k_h.example_remoto"},
        {"/abs/100%%", "/abs/100%"},
        {"relativo", "/casa/relativo"},
        {"/k/%u", std::string("/k/") + (u ? u : "")},
    };
    for (const auto& c : casi) {
        if (std::string(c.dato).find("%u") != std::string::npos && !u) continue;
        EXPECT_EQ(espandi_percorso(c.dato, "/casa", "h.example", "remoto"), c.atteso) << c.dato;
    }
}

// "Include config.*" accanto alle copie di riserva del file: ogni copia include le
// altre. Un file già aperto nella catena non si rilegge, e la lettura finisce con i
// valori del file; una catena troppo profonda o troppe letture danno un errore solo.
TEST(ConfigSsh, IncludeCheSiRichiamano) {
    // Every copy includes `config.*`, which matches every copy, itself among them. With 3 copies
    // the reading ends cleanly with the file's values. With 12 copies it exceeds the nesting or
    // read-count limit and must record a single error.
    const std::string testo = "Include config.*\nHost a\n  Port 2000\n  User dalla_copia\n";
    struct Caso {
        int copie;
        bool errore;
    } casi[] = {{3, false}, {12, true}};
    for (const auto& c : casi) {
        prove::CasaTemporanea casa;
        const std::string d = casa.percorso() + "/.ssh";
        std::filesystem::create_directories(d);
        prove::scrivi_file(d + "/config", testo);
        for (int i = 0; i < c.copie; ++i)
            prove::scrivi_file(d + "/config." + std::to_string(i), testo);
        const ConfigSsh cfg = ConfigSsh::leggi(d + "/config", casa.percorso());
        EXPECT_EQ(!cfg.errore().empty(), c.errore) << c.copie << ": " << cfg.errore();
        if (c.errore) {
            // Once `errore()` is set, `risolvi` refuses to resolve anything.
            EXPECT_THROW(cfg.risolvi("a", std::nullopt, std::nullopt), std::runtime_error);
        } else {
            EXPECT_EQ(cfg.cerca("a").porta, 2000);
            EXPECT_EQ(cfg.cerca("a").utente, "dalla_copia");
        }
    }
    // Una catena di file diversi più lunga del limite.
    prove::CasaTemporanea casa;
    const std::string d = casa.percorso() + "/.ssh";
    std::filesystem::create_directories(d);
    // Twenty distinct files, each including the next (f19 includes a file that does not exist),
    // form a chain deeper than the nesting limit. The stored message is expected to contain
    // "Include nested".
    for (int i = 0; i < 20; ++i)
        prove::scrivi_file(d + "/f" + std::to_string(i),
                           "Include f" + std::to_string(i + 1) + "\n");
    prove::scrivi_file(d + "/config", "Include f0\nHost a\n  Port 2000\n");
    const ConfigSsh cfg = ConfigSsh::leggi(d + "/config", casa.percorso());
    EXPECT_NE(cfg.errore().find("Include nested"), std::string::npos) << cfg.errore();
    try {
        cfg.risolvi("a", std::nullopt, std::nullopt);
        ADD_FAILURE() << "nessun errore";
    } catch (const std::runtime_error& e) {
        // The exception text must equal `errore()` exactly.
        EXPECT_EQ(std::string(e.what()), cfg.errore());
    }
    // Lo stesso file incluso due volte in fila (non dentro se stesso) vale ancora.
    prove::scrivi_file(d + "/comune", "Host b\n  User comune\n");
    prove::scrivi_file(d + "/config", "Include comune\nInclude comune\n");
    EXPECT_EQ(ConfigSsh::leggi(d + "/config", casa.percorso()).cerca("b").utente, "comune");
}
