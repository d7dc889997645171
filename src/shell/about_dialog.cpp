/*
 * Builds the "about" window in Tk: a coloured header with the program name and version, a body of
 * wrapped text lines, a grid of contact rows and a Close button. crea creates the toplevel under a
 * fresh name and fills it, calling _separatore and _riga_contatto to add pieces to a given
 * container. Link rows call apri_indirizzo, which hands the address to xdg-open in the background.
 * The window stays above its master, takes input only once its layout is settled, and closes
 * through its Close button, which Escape and both Enter keys also invoke.
 */
#include "shell/about_dialog.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "base/i18n.h"
#include "base/version.h"
#include "tk/tk.h"

// The process environment, handed unchanged to each spawned xdg-open.
extern char** environ;

namespace ormeggio {

// Returns at once. The detached thread owns its own copy of the address, so the caller's string
// may go away. xdg-open gets the address as its single argument, with no shell involved. If the
// spawn fails, the thread simply ends and nothing is reported to the user.
void apri_indirizzo(const std::string& indirizzo) {
    // xdg-open può restare in attesa del browser: lo si raccoglie in un thread.
    std::thread([indirizzo] {
        pid_t pid = 0;
        // posix_spawnp needs argv ending in a null pointer, and argv[0] is the program name.
        const char* argv[] = {"xdg-open", indirizzo.c_str(), nullptr};
        if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv),
                           environ) == 0) {
            // waitpid collects the child's exit so it does not linger as a zombie; its status is
            // not looked at.
            int stato = 0;
            ::waitpid(pid, &stato, 0);
        }
    }).detach();
}

// Each call asks nuovo_nome for a fresh widget name, so several separators can sit in one
// container. The frame is a 1-pixel grey line across the full width with 10 pixels above and
// below.
void AboutDialog::_separatore(const std::string& contenitore) {
    std::string s = tk::nuovo_nome(contenitore, "sep");
    tk::chiama("frame", s, "-height", 1, "-background", "#e0e0e0");
    tk::chiama("pack", s, "-fill", "x", "-pady", 10);
}

// Puts the caption in column 0, right-aligned, and the value in column 1, left-aligned, on the
// given grid row. Callers must pass distinct row numbers, as crea does with 0 to 5. The padx pair
// {0 8} leaves 8 pixels between caption and value.
void AboutDialog::_riga_contatto(const std::string& contenitore, int riga,
                                 const std::string& etichetta, const std::string& valore,
                                 const std::optional<std::string>& link) {
    std::string e = tk::nuovo_nome(contenitore, "et");
    tk::chiama("label", e, "-text", etichetta, "-foreground", _LABEL_FG, "-font", tk::carattere(9),
               "-width", 10, "-anchor", "e", "-background", "white");
    tk::chiama("grid", e, "-row", riga, "-column", 0, "-sticky", "e", "-pady", 2, "-padx",
               tk::Obj{tk::Obj(0), tk::Obj(8)});
    std::string v = tk::nuovo_nome(contenitore, "val");
    // A link is drawn with the 9-point font plus underline, the link colour and a hand cursor. A
    // left click opens the captured copy of the link, not the text shown.
    if (link) {
        tk::Obj f = tk::carattere(9);
        std::vector<tk::Obj> sottolineato;
        // The font comes back as a Tk list; copying its items and appending "underline" gives the
        // same description with one more style.
        for (auto& x : f.lista()) sottolineato.emplace_back(x);
        sottolineato.emplace_back("underline");
        tk::chiama("label", v, "-text", valore, "-foreground", _LINK_FG, "-font",
                   tk::Obj(sottolineato), "-cursor", "hand2", "-background", "white");
        tk::chiama("bind", v, "<Button-1>",
                   tk::comando([l = *link](const std::vector<std::string>&) { apri_indirizzo(l); },
                               v));
    } else {
        tk::chiama("label", v, "-text", valore, "-foreground", "#111", "-font", tk::carattere(9),
                   "-background", "white");
    }
    tk::chiama("grid", v, "-row", riga, "-column", 1, "-sticky", "w", "-pady", 2);
}

// Returns the Tk path of the new toplevel. Its children get fixed names such as .testa and .corpo,
// which cannot clash because the toplevel's own name is fresh.
std::string AboutDialog::crea(const std::string& master) {
    std::string w = tk::nuovo_nome(master, "informazioni");
    tk::chiama("toplevel", w, "-background", "white");
    tk::chiama("wm", "title", w, t("Informazioni su {app_name}", {{"app_name", APP_NAME}}));
    tk::chiama("wm", "resizable", w, 0, 0);
    tk::chiama("wm", "transient", w, master);

    std::string testa = w + ".testa";
    tk::chiama("frame", testa, "-background", _HEADER_BG);
    tk::chiama("pack", testa, "-fill", "x");
    std::string nome = testa + ".nome";
    tk::chiama("label", nome, "-text", APP_NAME, "-foreground", "white", "-background", _HEADER_BG,
               "-font", tk::carattere(14, true));
    // The pady pair is top then bottom. Name {18 0} and version {0 18} together give the header 18
    // pixels above and below its two lines.
    tk::chiama("pack", nome, "-anchor", "w", "-padx", 24, "-pady", tk::Obj{tk::Obj(18), tk::Obj(0)});
    std::string ver = testa + ".versione";
    tk::chiama("label", ver, "-text", t("Versione {version}", {{"version", APP_VERSION}}),
               "-foreground", _HEADER_FG_VERSION, "-background", _HEADER_BG, "-font",
               tk::carattere(10));
    tk::chiama("pack", ver, "-anchor", "w", "-padx", 24, "-pady", tk::Obj{tk::Obj(0), tk::Obj(18)});

    std::string corpo = w + ".corpo";
    tk::chiama("frame", corpo, "-background", "white");
    tk::chiama("pack", corpo, "-fill", "both", "-expand", 1, "-padx", 24, "-pady", 18);
    // Every body line spans the width, is left-justified and wraps at 460 pixels. sotto is the
    // padding below it, 0 unless given.
    auto etichetta = [&](const std::string& testo, const char* colore, tk::Obj font,
                         int sotto = 0) {
        std::string l = tk::nuovo_nome(corpo, "l");
        tk::chiama("label", l, "-text", testo, "-foreground", colore, "-background", "white",
                   "-font", font, "-justify", "left", "-anchor", "w", "-wraplength", 460);
        tk::chiama("pack", l, "-anchor", "w", "-fill", "x", "-pady",
                   tk::Obj{tk::Obj(0), tk::Obj(sotto)});
    };
    etichetta(t(APP_DESCRIPTION), "#111", tk::carattere(9));
    _separatore(corpo);
    etichetta(t("Sviluppato da"), _LABEL_FG, tk::carattere(9));
    etichetta(APP_AUTHOR, _HEADER_BG, tk::carattere(13, true));
    {
        // The italic font is built the same way as the underlined one: the 9-point list with
        // "italic" appended.
        std::vector<tk::Obj> corsivo;
        for (auto& x : tk::carattere(9).lista()) corsivo.emplace_back(x);
        corsivo.emplace_back("italic");
        etichetta(APP_AUTHOR_ROLE, "#444", tk::Obj(corsivo), 8);
    }
    std::string griglia = corpo + ".contatti";
    tk::chiama("frame", griglia, "-background", "white");
    tk::chiama("pack", griglia, "-anchor", "w");
    _riga_contatto(griglia, 0, t("Indirizzo:"), APP_AUTHOR_ADDR);
    _riga_contatto(griglia, 1, t("Città:"), APP_AUTHOR_CITY);
    // Only the email and web rows are clickable. The email gets a mailto: prefix, so xdg-open
    // passes it to the mail handler.
    _riga_contatto(griglia, 2, t("Email:"), APP_AUTHOR_EMAIL,
                   std::string("mailto:") + APP_AUTHOR_EMAIL);
    _riga_contatto(griglia, 3, t("Telefono:"), APP_AUTHOR_TEL);
    _riga_contatto(griglia, 4, t("Web:"), APP_AUTHOR_WEB, std::string(APP_AUTHOR_WEB));
    _riga_contatto(griglia, 5, t("P.IVA:"), APP_AUTHOR_PIVA);
    _separatore(corpo);
    etichetta(APP_COPYRIGHT, "#888", tk::carattere(8));
    etichetta(t(APP_CREDITS), "#888", tk::carattere(8));
    std::string barra = corpo + ".pulsanti";
    tk::chiama("frame", barra, "-background", "white");
    tk::chiama("pack", barra, "-fill", "x", "-pady", tk::Obj{tk::Obj(14), tk::Obj(0)});
    std::string chiudi = barra + ".chiudi";
    // The command is the Tcl list {destroy w}, so pressing the button destroys the whole dialog.
    tk::chiama("ttk::button", chiudi, "-text", t("Chiudi"), "-width", 12, "-command",
               tk::Obj{tk::Obj("destroy"), tk::Obj(w)});
    tk::chiama("pack", chiudi, "-side", "right");
    // Con il grab la finestra deve avere anche il fuoco: Esc e Invio la chiudono.
    for (const char* tasto : {"<Escape>", "<Return>", "<KP_Enter>"})
        tk::chiama("bind", w, tasto, tk::Obj{tk::Obj(chiudi), tk::Obj("invoke")});
    // Pending layout must be done before the window takes the input; focus then goes to Close, so
    // the key bindings act at once.
    tk::chiama("update", "idletasks");
    tk::prendi_input(w);
    tk::chiama("focus", chiudi);
    return w;
}

}  // namespace ormeggio
