// etichetta: unit
#include "sessions/profili.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "supporto/supporto.h"

namespace fs = std::filesystem;
using namespace ormeggio;

namespace {


// Data di modifica in nanosecondi: basta per vedere se il file è stato riscritto.
long long modificato(const std::string& percorso) {
    struct stat st {};
    ::stat(percorso.c_str(), &st);
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

void scrivi_profili_grezzi(const std::string& testo) {
    fs::create_directories(CARTELLA_CONFIG());
    prove::scrivi_file(FILE_PROFILI(), testo);
}

Json profilo(const std::string& nome, const std::string& host) {
    return Json{{"nome", nome},
                {"host", host},
                {"porta", 22},
                {"utente", "www"},
                {"chiave", ""},
                {"percorso", "/var/www"},
                {"percorso_locale", "/srv"},
                {"usa_sudo", true},
                {"ha_password_salvata", false}};
}

}  // namespace

// Loading with no file returns an empty list and must not create the configuration directory. The
// first save creates the directory as 0700 and the file as 0600, and a reload gives back the same
// list.
TEST(Profili, SenzaFileListaVuotaEPrimoSalvataggioPrivato) {
    prove::CasaTemporanea casa;
    EXPECT_TRUE(carica_profili().empty());
    EXPECT_FALSE(fs::exists(CARTELLA_CONFIG()));

    // "Città" has non-ASCII characters, so the prefix check below can see whether the text is
    // written raw or escaped.
    std::vector<Json> lista{profilo("Città", "a.example"), profilo("zeta", "z.example")};
    salva_profili(lista);
    EXPECT_EQ(prove::modo(CARTELLA_CONFIG()), 0700u);
    EXPECT_EQ(prove::modo(FILE_PROFILI()), 0600u);
    EXPECT_EQ(carica_profili(), lista);

    // Rientro di 2 e caratteri non ASCII scritti come sono.
    std::string testo = prove::leggi_file(FILE_PROFILI());
    // rfind with position 0 only tries a match at the start, so this is a prefix test. The array
    // opens on its own line, objects are indented by 2 and their fields by 4, and "Città" appears
    // unescaped.
    EXPECT_EQ(testo.rfind("[\n  {\n    \"nome\": \"Città\",\n    \"host\"", 0), 0u) << testo;
    // Niente file temporanei lasciati accanto.
    EXPECT_EQ(std::distance(fs::directory_iterator(CARTELLA_CONFIG()), fs::directory_iterator()),
              1);
}

// Loose permissions that are already there (0755 on the directory, 0644 on the file) must be
// tightened on every save, not only when the file is first created.
TEST(Profili, PermessiRiportatiAPrivatiAOgniSalvataggio) {
    prove::CasaTemporanea casa;
    fs::create_directories(CARTELLA_CONFIG());
    fs::permissions(CARTELLA_CONFIG(), fs::perms(0755));
    scrivi_profili_grezzi("[]");
    fs::permissions(FILE_PROFILI(), fs::perms(0644));
    // Nemmeno una umask permissiva deve aprire il file agli altri.
    const mode_t umask_prima = ::umask(0);
    salva_profili({profilo("a", "h")});
    ::umask(umask_prima);
    EXPECT_EQ(prove::modo(CARTELLA_CONFIG()), 0700u);
    EXPECT_EQ(prove::modo(FILE_PROFILI()), 0600u);
}

// Each case gets its own temporary home, so one case's file never stays behind for the next. Every
// unusable form must load as an empty list instead of throwing.
TEST(Profili, FileInutilizzabileSiLeggeVuoto) {
    struct Caso {
        const char* nome;
        std::string contenuto;
    };
    const std::vector<Caso> casi{
        {"oggetto invece di array", R"({"nome": "a", "host": "h"})"},
        {"JSON non valido", R"([{"nome": "a", )"},
        {"UTF-8 non valido", "[{\"nome\": \"a\xff\xfe\"}]"},
        {"file vuoto", ""},
        {"testo", "nome=a"},
    };
    for (const auto& c : casi) {
        prove::CasaTemporanea casa;
        scrivi_profili_grezzi(c.contenuto);
        EXPECT_TRUE(carica_profili().empty()) << c.nome;
    }
}

// A directory at the file's path makes loading return an empty list and saving throw
// std::system_error.
TEST(Profili, CartellaAlPostoDelFile) {
    prove::CasaTemporanea casa;
    fs::create_directories(FILE_PROFILI() + "/dentro");
    EXPECT_TRUE(carica_profili().empty());
    // Scrivere non può riuscire: l'errore arriva al chiamante e la cartella resta.
    EXPECT_THROW(salva_profili({profilo("a", "h")}), std::system_error);
    EXPECT_TRUE(fs::is_directory(FILE_PROFILI() + "/dentro"));
    // Exactly one entry, the directory named like the file, means the failed save left no
    // temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(CARTELLA_CONFIG()), fs::directory_iterator()),
              1);
}

// Creating the configuration directory fails because a regular file has its name. Here any
// std::exception is enough, and a later load still returns an empty list.
TEST(Profili, ErroreDiScritturaArrivaAlChiamante) {
    prove::CasaTemporanea casa;
    // Un file dove dovrebbe esserci la cartella di configurazione.
    fs::create_directories(casa.percorso() + "/.config");
    prove::scrivi_file(CARTELLA_CONFIG(), "non una cartella");
    EXPECT_THROW(salva_profili({profilo("a", "h")}), std::exception);
    EXPECT_TRUE(carica_profili().empty());
}

// root legge anche un file 000: il caso si prova in un processo figlio che ha
// ceduto i privilegi all'utente nobody, proprietario della casa di prova.
TEST(Profili, FileIlleggibileSiLeggeVuoto) {
    prove::CasaTemporanea casa;
    salva_profili({profilo("a", "h")});
    const uid_t nessuno = 65534;
    const gid_t nessun_gruppo = 65534;
    // Only when running as root: the whole temporary home is handed to nobody, so the child, once
    // it is nobody, owns the file but still cannot read it because the mode is none.
    if (::geteuid() == 0) {
        for (const auto& voce : fs::recursive_directory_iterator(casa.percorso()))
            ASSERT_EQ(::chown(voce.path().c_str(), nessuno, nessun_gruppo), 0);
        ASSERT_EQ(::chown(casa.percorso().c_str(), nessuno, nessun_gruppo), 0);
    }
    fs::permissions(FILE_PROFILI(), fs::perms::none);

    // The fork keeps the privilege drop inside the child, while the parent stays as it was to
    // check the result.
    pid_t figlio = ::fork();
    ASSERT_GE(figlio, 0);
    if (figlio == 0) {
        // The supplementary groups and the gid must change before setuid, because after setuid to
        // nobody the process can no longer change them. _exit ends the child without running the
        // parent's destructors.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nessun_gruppo) != 0 ||
                                 ::setuid(nessuno) != 0))
            ::_exit(3);
        // Il figlio non deve poter leggere il file, altrimenti la prova non prova niente.
        if (::access(FILE_PROFILI().c_str(), R_OK) == 0) ::_exit(4);
        if (!fs::is_regular_file(FILE_PROFILI())) ::_exit(5);
        ::_exit(carica_profili().empty() ? 0 : 1);
    }
    int stato = 0;
    ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
    // WIFEXITED rules out a child killed by a signal before its exit code is read.
    ASSERT_TRUE(WIFEXITED(stato));
    EXPECT_EQ(WEXITSTATUS(stato), 0) << "3: privilegi, 4: file leggibile, 5: file sparito";
}

// Only objects whose "nome" is a string survive; every other entry is dropped.
TEST(Profili, VociSenzaNomeONonOggettiSaltate) {
    prove::CasaTemporanea casa;
    scrivi_profili_grezzi(R"([1, "testo", null, [], {"host": "h"}, {"nome": 3},
        {"nome": null}, {"nome": "buono", "porta": 2222}, true])");
    auto lista = carica_profili();
    ASSERT_EQ(lista.size(), 1u);
    // The surviving entry is kept exactly as written: no default fields are added to it.
    EXPECT_EQ(lista[0], (Json{{"nome", "buono"}, {"porta", 2222}}));
}

TEST(Profili, TestoNonUtf8NonFaFallireLaScrittura) {
    prove::CasaTemporanea casa;
    Json p = profilo("sito\xff", "h\xc3");
    p["percorso"] = std::string("/var/\xe9t\xe9", 8);
    // Invalid UTF-8 in the name, the host and the path must not make the save throw.
    ASSERT_NO_THROW(salva_profili({p}));
    auto lista = carica_profili();
    ASSERT_EQ(lista.size(), 1u);
    EXPECT_EQ(lista[0]["nome"], "sito\xef\xbf\xbd");  // U+FFFD al posto del byte non valido
    // The port is checked to show that the rest of the record survived next to the replaced bytes.
    EXPECT_EQ(lista[0]["porta"], 22);
}

TEST(Profili, NessunaPasswordNelFile) {
    prove::CasaTemporanea casa;
    Json p = profilo("a", "h");
    p["ha_password_salvata"] = true;
    p["password"] = "segreto-ssh";
    p["sudo_password"] = "segreto-sudo";
    salva_profili({p});
    std::string testo = prove::leggi_file(FILE_PROFILI());
    // A single search for "segreto" covers both secrets. Of the password data, only the
    // ha_password_salvata flag reaches the file.
    EXPECT_EQ(testo.find("segreto"), std::string::npos) << testo;
    auto lista = carica_profili();
    ASSERT_EQ(lista.size(), 1u);
    Json atteso = profilo("a", "h");
    atteso["ha_password_salvata"] = true;
    EXPECT_EQ(lista[0], atteso) << lista[0].dump();
}

// For each name that matches no profile (absent, empty, unknown, or "A", which differs from "a"
// only in case), the update must leave both the content and the modification time alone.
TEST(Profili, AggiornaUltimiPercorsiSenzaProfiloNonToccaIlFile) {
    const std::vector<std::optional<std::string>> nomi{std::nullopt, "", "cancellato", "A"};
    for (const auto& nome : nomi) {
        prove::CasaTemporanea casa;
        salva_profili({profilo("a", "h"), profilo("b", "k")});
        // Una data vecchia rende visibile qualsiasi riscrittura.
        timespec vecchie[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, FILE_PROFILI().c_str(), vecchie, 0), 0);
        const std::string prima = prove::leggi_file(FILE_PROFILI());
        // With the time set to 1000000000 s and 0 ns, the value read is 10^18 ns, and any rewrite
        // would give the current time.
        const long long data = modificato(FILE_PROFILI());

        aggiorna_ultimi_percorsi(nome, "/altrove", "/locale/altrove");
        EXPECT_EQ(prove::leggi_file(FILE_PROFILI()), prima) << nome.value_or("(assente)");
        EXPECT_EQ(modificato(FILE_PROFILI()), data) << nome.value_or("(assente)");
    }
}

TEST(Profili, AggiornaUltimiPercorsiCambiaSoloLeDueCartelle) {
    prove::CasaTemporanea casa;
    salva_profili({profilo("a", "h"), profilo("b", "k")});
    // Il file vale più della copia in memoria del modulo di accesso.
    auto nel_file = carica_profili();
    // The host is changed on disk after the first save, and the update must keep this new value.
    nel_file[1]["host"] = "cambiato.example";
    salva_profili(nel_file);

    aggiorna_ultimi_percorsi("b", "/var/www/nuovo", "/home/io/sito");

    // The expected list comes from what is on disk, so only the two folders may differ.
    auto atteso = nel_file;
    atteso[1]["percorso"] = "/var/www/nuovo";
    atteso[1]["percorso_locale"] = "/home/io/sito";
    auto dopo = carica_profili();
    EXPECT_EQ(dopo, atteso);
    // Stesso ordine dei campi di prima.
    EXPECT_EQ(dopo[1].begin().key(), "nome");
    // The rewrite made by the update keeps the file private.
    EXPECT_EQ(prove::modo(FILE_PROFILI()), 0600u);
}
