#pragma once
// Aiuti comuni dei banchi dei pannelli: mediane a giri alternati, cartelle di
// diecimila voci, il ciclo di eventi del programma e wish come termine di paragone.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/i18n.h"
#include "base/quotatura.h"
#include "supporto/gui.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

namespace banco {

using Orologio = std::chrono::steady_clock;

inline double ms_da(Orologio::time_point t0) {
    return std::chrono::duration<double, std::milli>(Orologio::now() - t0).count();
}

// Le mediane di n giri; in ogni giro le misure si alternano, così il carico della
// macchina pesa allo stesso modo su tutte. Ogni misura restituisce i suoi millisecondi.
// Con migliori, anche il tempo migliore di ciascuna: sulla macchina condivisa il
// carico degli altri sposta la mediana, il migliore mostra cosa sa fare ciascuno.
inline std::vector<double> mediane(int n, const std::vector<std::function<double()>>& misure,
                                   std::vector<double>* migliori = nullptr) {
    std::vector<std::vector<double>> tempi(misure.size());
    for (int i = 0; i < n; ++i)
        for (size_t k = 0; k < misure.size(); ++k) tempi[k].push_back(misure[k]());
    std::vector<double> r;
    if (migliori) migliori->clear();
    for (auto& v : tempi) {
        std::sort(v.begin(), v.end());
        r.push_back(v[v.size() / 2]);
        if (migliori) migliori->push_back(v.front());
    }
    return r;
}

// Ciò che il banco ha creato e toglie uscendo, anche quando fallisce.
inline std::vector<std::string>& da_togliere() {
    static std::vector<std::string> v;
    return v;
}

// Si esce senza distruttori, come il programma: i thread di lavoro staccati non
// incontrano oggetti già distrutti.
[[noreturn]] inline void fine(int stato) {
    std::fflush(stdout);
    std::fflush(stderr);
    for (const auto& p : da_togliere()) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
    }
    std::_Exit(stato);
}

[[noreturn]] inline void fallisci(const std::string& perche) {
    std::fprintf(stderr, "banco fallito: %s\n", perche.c_str());
    fine(1);
}

inline void shell(const std::string& comando) {
    if (std::system(comando.c_str()) != 0) fallisci(comando);
}

// Secondi di una chiamata, e la mediana di più misure.
inline double cronometra(const std::function<void()>& fn) {
    auto t0 = Orologio::now();
    fn();
    return std::chrono::duration<double>(Orologio::now() - t0).count();
}

inline double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Una cartella di n voci (cento cartelle, il resto file piccoli), tolta da fine().
// Nel sito di prova voci di root:www-data, cartelle 2750 e file 640 come il resto.
class CartellaGrande {
  public:
    CartellaGrande(std::string percorso, int n, bool come_il_sito)
        : _percorso(std::move(percorso)) {
        da_togliere().push_back(_percorso);
        std::filesystem::remove_all(_percorso);
        std::filesystem::create_directories(_percorso);
        char nome[64];
        for (int i = 0; i < n; ++i) {
            if (i < 100) {
                std::snprintf(nome, sizeof nome, "/Cartella %03d", i);
                std::filesystem::create_directory(_percorso + nome);
                continue;
            }
            std::snprintf(nome, sizeof nome, "/file-%05d.%s", i, i % 3 ? "php" : "JPG");
            int fd = ::open((_percorso + nome).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            std::string contenuto(static_cast<size_t>(i % 700), 'x');
            if (fd < 0 || ::write(fd, contenuto.data(), contenuto.size()) < 0)
                fallisci("creazione di " + _percorso + nome);
            ::close(fd);
        }
        if (come_il_sito) {
            shell("chown -R root:www-data " + ormeggio::q(_percorso));
            shell("find " + ormeggio::q(_percorso) + " -type d -exec chmod 2750 {} + && find " +
                  ormeggio::q(_percorso) + " -type f -exec chmod 640 {} +");
        }
    }
    CartellaGrande(const CartellaGrande&) = delete;
    CartellaGrande& operator=(const CartellaGrande&) = delete;
    const std::string& percorso() const { return _percorso; }

  private:
    std::string _percorso;
};

// Il tempo di CPU del thread dell'interfaccia nel giro del ciclo che ne ha preso
// di più: dice se un ritardo viene dal nostro lavoro o dalla macchina che ci toglie
// il processore.
inline double& evento_piu_lungo_ms() {
    static double ms = 0;
    return ms;
}

inline double cpu_thread_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Quanto il thread chiamante ha atteso in coda un processore libero da quando è
// nato (schedstat del kernel): la parte di un ritardo che non dipende da noi.
inline double attesa_in_coda_ms() {
    std::ifstream f("/proc/thread-self/schedstat");
    double in_cpu = 0, in_coda = 0;
    f >> in_cpu >> in_coda;
    return in_coda / 1e6;
}

// Il ciclo di eventi del programma (quello di Tk_MainLoop) finché condizione();
// un battito di 250 ms sveglia il ciclo per guardare la scadenza.
inline void gira_finche(const std::function<bool()>& condizione,
                        std::chrono::seconds limite = std::chrono::seconds(300)) {
    const auto fine = Orologio::now() + limite;
    static Tcl_TimerToken battito = nullptr;
    static Tcl_TimerProc* riarma = [](ClientData) {
        battito = Tcl_CreateTimerHandler(250, riarma, nullptr);
    };
    battito = Tcl_CreateTimerHandler(250, riarma, nullptr);
    while (!condizione()) {
        if (Orologio::now() > fine) fallisci("tempo scaduto nel ciclo di eventi");
        const double c0 = cpu_thread_ms();
        Tcl_DoOneEvent(0);
        evento_piu_lungo_ms() = std::max(evento_piu_lungo_ms(), cpu_thread_ms() - c0);
    }
    Tcl_DeleteTimerHandler(battito);
}

// Tk in italiano, tema clam, finestra principale di 1000x700 già mappata.
inline void prepara_finestra() {
    ormeggio::set_language("it");
    prove::prepara_tk();
    tk::chiama("ttk::style", "theme", "use", "clam");
    tk::chiama("wm", "geometry", ".", "1000x700");
    tk::chiama("update");
}

// Il Treeview tematizzato di uno script wish qualsiasi: le stesse colonne, le
// stesse intestazioni e larghezze, la barra di scorrimento, la stessa finestra.
constexpr const char* WISH_ALBERO = R"tcl(
package require Tk
ttk::style theme use clam
wm geometry . 1000x700
ttk::treeview .t -columns {tipo permessi proprietario dimensione modificato} \
    -selectmode extended -yscrollcommand {.s set}
ttk::scrollbar .s -orient vertical -command {.t yview}
foreach {c testo w a} {#0 Nome 220 w tipo Tipo 70 center permessi Permessi 80 center
        proprietario Proprietario 170 w dimensione Dimensione 90 e
        modificato Modificato 130 center} {
    .t heading $c -text $testo
    .t column $c -width $w -anchor $a -stretch [expr {$c eq "#0"}]
}
pack .s -side right -fill y
pack .t -side left -fill both -expand 1
update
)tcl";

// Esegue wish con uno script (scritto in un file della cartella data) e
// restituisce la sua uscita standard.
inline std::string wish(const std::string& cartella, const std::string& nome,
                        const std::string& codice, const std::string& argomenti = "") {
    const std::string file = cartella + "/" + nome + ".tcl";
    std::ofstream(file) << codice;
    int stato = 0;
    auto uscita = prove::esegui_locale("wish " + ormeggio::q(file) + " " + argomenti, &stato);
    if (stato != 0 || uscita.empty()) fallisci("wish " + nome + ": " + uscita);
    return uscita;
}

// Un timer Tk di 20 ms che si riarma e tiene il suo ritardo peggiore, in
// microsecondi: avvia lo fa ripartire da zero, ferma lo toglie e restituisce il
// peggiore (contando anche un giro atteso e non ancora arrivato).
constexpr const char* BATTITO = R"tcl(
namespace eval ::banco { variable peggiore 0; variable atteso 0 }
proc ::banco::battito {} {
    variable peggiore
    variable atteso
    set ora [clock microseconds]
    if {$ora - $atteso > $peggiore} { set peggiore [expr {$ora - $atteso}] }
    set atteso [expr {$ora + 20000}]
    after 20 ::banco::battito
}
proc ::banco::avvia {} {
    after cancel ::banco::battito
    set ::banco::peggiore 0
    set ::banco::atteso [expr {[clock microseconds] + 20000}]
    after 20 ::banco::battito
}
proc ::banco::ferma {} {
    after cancel ::banco::battito
    set ritardo [expr {[clock microseconds] - $::banco::atteso}]
    expr {max($ritardo, $::banco::peggiore)}
}
)tcl";

// Le righe di un albero (testo, valori, tag) come lista Tcl, per wish.
inline void scrivi_righe(const std::string& tree, const std::string& file) {
    std::vector<tk::Obj> righe;
    for (const auto& id : tk::chiama_obj({tree, "children", ""}).lista())
        righe.push_back(tk::Obj{tk::Obj(tk::chiama(tree, "item", id, "-text")),
                                tk::chiama_obj({tree, "item", id, "-values"}),
                                tk::chiama_obj({tree, "item", id, "-tags"})});
    std::ofstream(file, std::ios::binary) << tk::Obj(righe).str();
}

// Per gli script wish: legge in `righe` il file scritto da scrivi_righe (argomento 0).
constexpr const char* WISH_LEGGI_RIGHE = R"tcl(
set f [open [lindex $argv 0]]
fconfigure $f -encoding utf-8
set righe [read $f]
close $f
)tcl";

// Una connessione master di OpenSSH con il server di prova, aperta come la terrebbe
// un utente: i pari dei banchi (ssh, sftp, rsync) la usano con ControlPath.
struct MasterSsh {
    std::string opzioni;       // per ssh, sftp e "rsync -e"
    std::string percorso;      // ControlPath
    std::string destinazione;  // utente@host
    std::string porta;
    // ssh con la master, pronto per un comando.
    std::string ssh() const {
        return "ssh " + opzioni + " -p " + porta + " -o ControlPath=" + percorso + " " + destinazione;
    }
};

inline MasterSsh apri_master(std::map<std::string, std::string>& f, const std::string& cartella) {
    MasterSsh m{"-o BatchMode=yes -o StrictHostKeyChecking=no "
                "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " +
                    ormeggio::q(f["CHIAVE_ED25519"]),
                cartella + "/master", f["UTENTE"] + "@" + f["HOST"], f["PORTA"]};
    shell("ssh " + m.opzioni + " -p " + m.porta +
          " -o ControlMaster=yes -o ControlPersist=300 -o ControlPath=" + m.percorso + " -fN " +
          m.destinazione);
    return m;
}

}  // namespace banco
