// "Mostra differenze" della finestra del confronto: i due file letti su un thread
// (quello sul server con sudo, se la sessione lo usa), poi una finestra con le
// righe tolte e aggiunte nei loro colori.
#include "tk/tk.h"

#include <thread>

#include "base/i18n.h"
#include "base/utf8.h"
#include "browser/browser_frame.h"
#include "browser/differenze_file.h"
#include "remote/remoto_pane.h"

namespace ormeggio {

// Both files are read on a thread through differenze_file, using the remote engine. c_e_locale and
// c_e_remoto say which sides the analysis saw, so a missing side is not read.
void BrowserFrame::_mostra_differenze_file(const std::string& locale, const std::string& remoto,
                                           bool c_e_locale, bool c_e_remoto,
                                           const std::string& genitore) {
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    _stato(t("Leggo i due file…"));
    std::thread([debole, motore = pannello_remoto->motore, locale, remoto, c_e_locale, c_e_remoto,
                 genitore] {
        auto d = differenze_file(*motore, locale, remoto, c_e_locale, c_e_remoto);
        tk::sul_thread_ui(debole, [debole, d = std::move(d), genitore, remoto] {
            auto b = debole.lock();
            if (!b) return;
            // This clears the "Leggo i due file…" status set before the thread started.
            b->_stato("");
            // The comparison window that asked may have closed during the read, so the frame's own
            // window is used as the parent instead.
            const std::string padre = tk::esiste(genitore) ? genitore : b->percorso;
            // A missing text means no diff could be produced, and d.motivo explains why. An empty
            // text means the two files match.
            if (!d.testo) {
                tk::informa(t("Mostra differenze"), d.motivo, padre);
                return;
            }
            if (d.testo->empty()) {
                tk::informa(t("Mostra differenze"), t("I due file hanno lo stesso testo."), padre);
                return;
            }
            const std::string w = tk::nuovo_nome(padre, "differenze");
            tk::chiama("toplevel", w);
            tk::chiama("wm", "title", w,
                       t("Differenze: {percorso}", {{"percorso", utf8_valido(remoto)}}));
            const std::string testo = w + ".testo", barra = w + ".barra";
            tk::chiama("ttk::scrollbar", barra, "-orient", "vertical", "-command",
                       tk::Obj{tk::Obj(testo), tk::Obj("yview")});
            tk::chiama("text", testo, "-wrap", "none", "-font", "TkFixedFont", "-yscrollcommand",
                       tk::Obj{tk::Obj(barra), tk::Obj("set")});
            tk::chiama(testo, "tag", "configure", "tolta", "-foreground", "#b3261e");
            tk::chiama(testo, "tag", "configure", "aggiunta", "-foreground", "#1a5c1a");
            tk::chiama(testo, "tag", "configure", "blocco", "-foreground", "#1f4e9a");
            // Un blocco di righe dello stesso tipo in un inserimento solo.
            const std::string& s = *d.testo;
            // Le due righe di testa ("--- locale", "+++ server") non sono cambi.
            size_t k = s.find('\n', s.find('\n') + 1) + 1;
            // The first k characters, the two header lines, are inserted with the "blocco" colour.
            tk::chiama(testo, "insert", "end", utf8_valido(s.substr(0, k)), "blocco");
            // Consecutive lines that start with the same character become one insert with one tag.
            // For example, three "-" lines then two "+" lines give two inserts. Lines starting
            // with any other character get no tag.
            while (k < s.size()) {
                const char segno = s[k];
                size_t fine = k;
                // fine moves ahead one line at a time while each line starts with segno. A last
                // line without a newline ends at s.size().
                while (fine < s.size() && s[fine] == segno) {
                    const size_t a = s.find('\n', fine);
                    fine = a == std::string::npos ? s.size() : a + 1;
                }
                const char* tag = segno == '-' ? "tolta" : segno == '+' ? "aggiunta"
                                  : segno == '@'                ? "blocco"
                                                                : "";
                tk::chiama(testo, "insert", "end", utf8_valido(s.substr(k, fine - k)), tag);
                k = fine;
            }
            // The widget becomes read-only only after every insert, since inserts into a disabled
            // text widget have no effect.
            tk::chiama(testo, "configure", "-state", "disabled");
            tk::chiama("pack", barra, "-side", "right", "-fill", "y");
            tk::chiama("pack", testo, "-side", "left", "-fill", "both", "-expand", 1);
            tk::chiama("bind", w, "<Escape>", tk::Obj{tk::Obj("destroy"), tk::Obj(w)});
            // The window is opened at 820×560.
            tk::dimensiona_finestra(w, 820, 560, {});
        });
    }).detach();
}

}  // namespace ormeggio
