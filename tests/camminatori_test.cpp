/*
 * Tests for the local tree walk (cammina_locale) and the local content hashes (hash_locale,
 * hash_locali). Each test builds a throwaway tree with Albero and checks the size or hash maps,
 * the per-path warnings and the progress messages. Checks that depend on file permissions go
 * through senza_privilegi, which reruns them as an unprivileged user when the tests run as root.
 * descrivi flattens a walk result to text, so the child's output can travel through a pipe and
 * failed assertions can print it.
 */
#include "compare/camminatori.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <sstream>

#include "compare/esclusioni.h"
#include "supporto/supporto.h"

using namespace ormeggio;
namespace fs = std::filesystem;
using Percorsi = std::vector<std::string>;

namespace {

// Temporary tree whose helpers take paths relative to base; the destructor removes everything,
// even after a test has closed directories.
class Albero {
  public:
    Albero() : base(prove::cartella_temporanea("albero")) {
        // Others need read and traverse on the base, otherwise the child running as nobody could
        // not reach anything inside it.
        fs::permissions(base, fs::perms(0755));
    }
    // Tests leave directories at 0744 or 0311, and remove_all cannot empty those, so every
    // directory is reopened to 0755 first.
    ~Albero() {
        // le cartelle chiuse vanno riaperte prima di rimuoverle
        for (auto& v : fs::recursive_directory_iterator(
                 base, fs::directory_options::skip_permission_denied)) {
            std::error_code ec;
            // is_directory follows links, so a link such as link_cartella would count as a
            // directory; skipping links keeps permissions from changing the target through the
            // link.
            if (v.is_directory(ec) && !v.is_symlink(ec))
                fs::permissions(v.path(), fs::perms(0755), ec);
        }
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        fs::remove_all(base, ec);
    }
    void file(const std::string& rel, const std::string& contenuto) {
        // Parents are created first so nested paths like sub/deep/c.txt can be written in one
        // call.
        fs::create_directories(fs::path(base + "/" + rel).parent_path());
        prove::scrivi_file(base + "/" + rel, contenuto);
    }
    void cartella(const std::string& rel) { fs::create_directories(base + "/" + rel); }
    // The target is stored verbatim and resolves against the link's own directory; a link named
    // after itself, as in ciclo, yields ELOOP.
    void collegamento(const std::string& destinazione, const std::string& rel) {
        fs::create_symlink(destinazione, base + "/" + rel);
    }
    void modo(const std::string& rel, int m) { fs::permissions(base + "/" + rel, fs::perms(m)); }
    const std::string base;
};

// Da root i permessi non fermano nessuno: la funzione gira in un processo figlio
// con l'utente nobody e restituisce il suo testo attraverso una pipe.
std::string senza_privilegi(const std::function<std::string()>& fn) {
    // Without root, permissions already apply, so fn runs in this process.
    if (::geteuid() != 0) return fn();
    int tubo[2];
    if (::pipe(tubo) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(tubo[0]);
        // Supplementary groups and gid must be dropped while still root, since setgid fails once
        // setuid has given up privilege; any failure exits with 2.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        // The child ends with _exit, so the forked copy of the test process runs no static
        // destructors or atexit handlers.
        std::string r = fn();
        // A short write ends the child with status 3, and the parent turns that into an exception.
        ssize_t scritti = ::write(tubo[1], r.data(), r.size());
        ::_exit(scritti == static_cast<ssize_t>(r.size()) ? 0 : 3);
    }
    ::close(tubo[1]);
    std::string r;
    char buf[4096];
    // EOF arrives only after every write end is closed, which is why the parent closed its copy
    // before reading.
    ssize_t n;
    while ((n = ::read(tubo[0], buf, sizeof buf)) > 0) r.append(buf, n);
    ::close(tubo[0]);
    int stato = 0;
    ::waitpid(pid, &stato, 0);
    // A crash, a failed privilege drop, a short write or an exception thrown inside fn all surface
    // here as one error.
    if (!WIFEXITED(stato) || WEXITSTATUS(stato) != 0) throw std::runtime_error("figlio fallito");
    return r;
}

// Sizes come first as path=size lines, then one line per warning.
std::string descrivi(const std::pair<MappaDimensioni, std::vector<Avviso>>& esito) {
    std::ostringstream s;
    for (auto& [p, d] : esito.first) s << p << "=" << d << "\n";
    for (auto& a : esito.second) s << "avviso " << a.percorso << ": " << a.motivo << "\n";
    return s.str();
}

}  // namespace

TEST(CamminaLocale, DimensioniCollegamentiEdEsclusioni) {
    Albero a;
    a.file("index.php", "12345");
    a.file("vuoto", "");
    a.file("sub/b.txt", "ab");
    a.file("sub/deep/c.txt", "abc");
    a.file(".git/HEAD", "ref");
    a.file("lib/.git/config", "x");
    a.file("web/.env", "SEGRETO=1");
    a.file("nome con spazi e \t tab", "1");
    a.cartella("_locale");
    a.collegamento("index.php", "link_file");
    a.collegamento("sub", "link_cartella");
    a.collegamento("manca", "rotto");
    // A self-referencing link, expected to give the loop warning.
    a.collegamento("ciclo", "ciclo");
    // A broken link under _locale, which PREDEFINITE excludes, so it must produce no warning.
    a.collegamento("manca", "_locale/rotto_escluso");

    std::vector<std::string> messaggi;
    auto esito =
        cammina_locale(a.base, PREDEFINITE, [&](const std::string& m) { messaggi.push_back(m); });
    EXPECT_EQ(esito.first, (MappaDimensioni{{"index.php", 5},
                                            {"vuoto", 0},
                                            {"sub/b.txt", 2},
                                            {"sub/deep/c.txt", 3},
                                            {"nome con spazi e \t tab", 1},
                                            {"link_file", 5}}));
    // il collegamento rotto e il ciclo sono avvisi; quello sotto _locale no
    ASSERT_EQ(esito.second.size(), 2u) << descrivi(esito);
    std::map<std::string, std::string> avvisi;
    for (auto& av : esito.second) avvisi[av.percorso] = av.motivo;
    EXPECT_EQ(avvisi["rotto"], "No such file or directory");
    EXPECT_EQ(avvisi["ciclo"], "Too many levels of symbolic links");
    // un messaggio per cartella visitata: base, sub, sub/deep, lib, web
    EXPECT_EQ(messaggi.size(), 5u);
    // The first message comes from the base directory before any file is counted, hence 0.
    EXPECT_EQ(messaggi.front(), "Leggo l'albero locale: 0 file…");

    // senza modelli si vede tutto
    auto tutto = cammina_locale(a.base);
    EXPECT_EQ(tutto.first.count(".git/HEAD"), 1u);
    EXPECT_EQ(tutto.first.count("web/.env"), 1u);
    // Without patterns, the excluded broken link under _locale becomes the third warning.
    EXPECT_EQ(tutto.second.size(), 3u) << descrivi(tutto);
}

TEST(CamminaLocale, BaseAssenteOFile) {
    Albero a;
    a.file("f", "x");
    // A missing path, a regular file and an empty string all give an empty map with no warnings.
    for (const std::string& base : {a.base + "/non-esiste", a.base + "/f", std::string()}) {
        auto [mappa, avvisi] = cammina_locale(base, {}, _niente);
        EXPECT_TRUE(mappa.empty()) << base;
        EXPECT_TRUE(avvisi.empty()) << base;
    }
}

TEST(CamminaLocale, PermessiNegatiDentroEFuoriUnaCartellaEsclusa) {
    Albero a;
    a.file("ok.txt", "1");
    a.file("chiusa/segreto.txt", "22");
    a.file("_locale/chiusa/nota.txt", "333");
    a.file("muta/x.txt", "4444");
    // lettura senza attraversamento: i nomi si vedono, i file non si esaminano
    a.modo("chiusa", 0744);
    a.modo("_locale/chiusa", 0744);
    // nessuna lettura: la cartella non si elenca e si salta in silenzio
    a.modo("muta", 0311);
    std::string visto =
        senza_privilegi([&] { return descrivi(cammina_locale(a.base, {"_locale/**"})); });
    EXPECT_EQ(visto, "ok.txt=1\navviso chiusa/segreto.txt: Permission denied\n");
}

TEST(HashLocale, ImpronteNoteEFileIlleggibili) {
    Albero a;
    a.file("vuoto", "");
    a.file("abc", "abc");
    // Three whole blocks plus 17 bytes exercises the partial final block; the expected digest
    // comes from md5sum rather than a constant.
    a.file("sub/grande.bin", std::string(3 * DIMENSIONE_BLOCCO_HASH + 17, 'x'));
    a.cartella("cartella");
    a.file("privato", "p");
    a.modo("privato", 0600);

    EXPECT_EQ(hash_locale(a.base, "vuoto"), "d41d8cd98f00b204e9800998ecf8427e");
    // A trailing slash on the base must give the same result.
    EXPECT_EQ(hash_locale(a.base + "/", "abc"), "900150983cd24fb0d6963f7d28e17f72");
    const std::string atteso =
        prove::esegui_locale("md5sum < " + a.base + "/sub/grande.bin").substr(0, 32);
    EXPECT_EQ(hash_locale(a.base, "sub/grande.bin"), atteso);
    // The single-file form throws, while hash_locali collects failures as warnings.
    EXPECT_THROW(hash_locale(a.base, "manca"), std::system_error);

    std::vector<Avviso> avvisi;
    // Warnings follow the input order, and a directory is reported as "Is a directory".
    auto mappa = hash_locali(a.base, {"abc", "manca", "cartella", "sub/grande.bin"}, {}, &avvisi);
    EXPECT_EQ(mappa,
              (MappaHash{{"abc", "900150983cd24fb0d6963f7d28e17f72"}, {"sub/grande.bin", atteso}}));
    EXPECT_EQ(avvisi, (std::vector<Avviso>{{"manca", "No such file or directory"},
                                           {"cartella", "Is a directory"}}));
    // senza lista degli avvisi il file manca e basta
    EXPECT_EQ(hash_locali(a.base, {"manca", "abc"}).size(), 1u);

    std::string visto = senza_privilegi([&] {
        std::vector<Avviso> av;
        auto m = hash_locali(a.base, {"privato", "abc"}, {}, &av);
        // If no warning was produced, at throws in the child and the parent sees a failed child.
        return std::to_string(m.size()) + " " + av.at(0).percorso + ": " + av.at(0).motivo;
    });
    EXPECT_EQ(visto, "1 privato: Permission denied");
}

// Una FIFO o un dispositivo non sono contenuti da confrontare: aprirli per leggere
// fermerebbe l'analisi per sempre (la FIFO aspetta chi scrive).
TEST(HashLocali, FifoEDispositiviSonoAvvisiNonAttese) {
    Albero a;
    a.file("a.txt", "abc");
    const std::string tubo = a.base + "/tubo";
    ASSERT_EQ(::mkfifo(tubo.c_str(), 0644), 0);
    a.collegamento("tubo", "al_tubo");
    a.collegamento("/dev/null", "nullo");
    a.cartella("sub");
    ASSERT_EQ(::mkfifo((a.base + "/sub/tubo").c_str(), 0644), 0);
    const std::string NON_REGOLARE = "non è un file regolare";

    auto [mappa, avvisi] = cammina_locale(a.base);
    EXPECT_EQ(mappa, (MappaDimensioni{{"a.txt", 3}}));
    // The walk order is not fixed, so warnings are sorted before comparing.
    std::sort(avvisi.begin(), avvisi.end(),
              [](auto& x, auto& y) { return x.percorso < y.percorso; });
    EXPECT_EQ(avvisi, (std::vector<Avviso>{{"al_tubo", NON_REGOLARE},
                                           {"nullo", NON_REGOLARE},
                                           {"sub/tubo", NON_REGOLARE},
                                           {"tubo", NON_REGOLARE}}));

    std::vector<Avviso> avvisi_hash;
    // Running hashing on another thread lets a blocking open on the FIFO show up as a timeout
    // instead of hanging the test.
    auto lavoro = std::async(std::launch::async, [&] {
        return hash_locali(a.base, {"tubo", "a.txt", "al_tubo", "nullo"}, {}, &avvisi_hash);
    });
    if (lavoro.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "hash_locali è fermo sulla FIFO";
        // chi apre per scrivere e chiude sblocca la lettura: la prova finisce comunque
        do {
            // A nonblocking open for writing succeeds only while a reader holds the FIFO open, so
            // the loop retries until the stuck reader is released.
            int fd = ::open(tubo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        } while (lavoro.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    }
    EXPECT_EQ(lavoro.get(), (MappaHash{{"a.txt", "900150983cd24fb0d6963f7d28e17f72"}}));
    // Here the warnings keep the order of the requested paths, with a.txt absent.
    EXPECT_EQ(avvisi_hash,
              (std::vector<Avviso>{
                  {"tubo", NON_REGOLARE}, {"al_tubo", NON_REGOLARE}, {"nullo", NON_REGOLARE}}));
}

TEST(HashLocali, AvanzamentoOgniVentiFileEAllUltimo) {
    Albero a;
    Percorsi percorsi;
    // With 45 files, progress is reported at 20, at 40 and at the final 45.
    for (int i = 1; i <= 45; ++i) {
        percorsi.push_back("f" + std::to_string(i));
        a.file(percorsi.back(), std::to_string(i));
    }
    Percorsi messaggi;
    auto mappa =
        hash_locali(a.base, percorsi, [&](const std::string& m) { messaggi.push_back(m); });
    EXPECT_EQ(mappa.size(), 45u);
    EXPECT_EQ(messaggi, (Percorsi{"Leggo il contenuto in locale: 20/45",
                                  "Leggo il contenuto in locale: 40/45",
                                  "Leggo il contenuto in locale: 45/45"}));
    messaggi.clear();
    // An empty list produces no progress message at all, not even 0/0.
    EXPECT_TRUE(
        hash_locali(a.base, {}, [&](const std::string& m) { messaggi.push_back(m); }).empty());
    EXPECT_TRUE(messaggi.empty());
}
