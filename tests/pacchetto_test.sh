#!/usr/bin/env bash
# Il pacchetto Debian della build corrente, come lo vede un utente: si costruisce,
# si installa, il programma installato risponde ai due modi a riga di comando, apre
# la finestra con l'icona e la classe della voce di menu, l'aiuto apre il README
# installato; lintian, desktop-file-validate, appstreamcli e groff non trovano
# errori; tolto il pacchetto, non ne resta niente. La macchina torna com'era anche
# quando la prova fallisce, così la prova si può ripetere.
# Ambiente (da tests/CMakeLists.txt): ORMEGGIO_BUILD, ORMEGGIO_SORGENTI, ORMEGGIO_VERSIONE.
# Portachiavi e X sono suoi, non quelli comuni: le finestre delle prove GUI hanno lo
# stesso titolo di quella che si cerca qui, e il programma installato non tocca il
# portachiavi delle altre prove.
set -euo pipefail
cd "$ORMEGGIO_SORGENTI"
VERSIONE=$ORMEGGIO_VERSIONE
LAVORO=$(mktemp -d /tmp/ormeggio-pacchetto.XXXXXX)
PIDS=()
installato=0
bus=""

fallisci() {
  echo "FALLITO: $*" >&2
  exit 1
}

pulisci() {
  local rc=$?
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$bus" ] && kill "$bus" 2>/dev/null || true
  if [ "$installato" = 1 ]; then
    dpkg --purge ormeggio >/dev/null 2>&1 || true
  fi
  # Le dipendenze che apt-get -f avesse installato se ne vanno con il pacchetto.
  if [ -f "$LAVORO/pacchetti-prima" ]; then
    dpkg-query -W -f='${binary:Package}\n' | sort >"$LAVORO/pacchetti-dopo"
    local nuovi
    nuovi=$(comm -13 "$LAVORO/pacchetti-prima" "$LAVORO/pacchetti-dopo")
    [ -n "$nuovi" ] && DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $nuovi >/dev/null 2>&1
  fi
  rm -rf "$LAVORO"
  exit $rc
}
trap pulisci EXIT INT TERM

if dpkg-query -W -f='${Status}' ormeggio 2>/dev/null | grep -q ' installed$'; then
  echo "Il pacchetto ormeggio è già installato qui: la prova lo sostituirebbe. Saltata." >&2
  exit 77
fi

# --- Costruzione dalla build corrente (la cartella di lavoro di CPack è la nostra).
cpack --config "$ORMEGGIO_BUILD/CPackConfig.cmake" -B "$LAVORO/cpack" >"$LAVORO/cpack.log" 2>&1 ||
  { cat "$LAVORO/cpack.log" >&2; fallisci "cpack"; }
deb="$LAVORO/cpack/ormeggio_${VERSIONE}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fallisci "manca $deb: $(ls "$LAVORO/cpack")"

# Le dipendenze vengono dalle librerie collegate, più xdg-open; il portachiavi è consigliato.
dipendenze=$(dpkg-deb -f "$deb" Depends)
for d in libtk8.6 libsecret-1-0 libssh-4 libstdc++6 xdg-utils; do
  [[ ", $dipendenze," == *", $d"[\ ,]* ]] || fallisci "$d non è fra le dipendenze: $dipendenze"
done
[[ $(dpkg-deb -f "$deb" Recommends) == *gnome-keyring* ]] || fallisci "portachiavi non consigliato"

# lintian esce con 1 quando trova errori, con altro quando non ha potuto esaminare.
stato=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$LAVORO/lintian.log" 2>&1 || stato=$?
cat "$LAVORO/lintian.log"
[ "$stato" = 0 ] && ! grep -q '^E: ' "$LAVORO/lintian.log" || fallisci "lintian (uscita $stato)"

# --- Installazione. Prima: che cosa c'era già dei percorsi del pacchetto.
dpkg-query -W -f='${binary:Package}\n' | sort >"$LAVORO/pacchetti-prima"
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\.||' -e 's|/$||' -e 's|^$|/|' >"$LAVORO/percorsi"
: >"$LAVORO/esistenti-prima"
while read -r p; do
  if [ -e "$p" ] || [ -L "$p" ]; then
    [ -d "$p" ] || { echo "$p c'è già e il pacchetto lo sostituirebbe. Saltata." >&2; exit 77; }
    echo "$p" >>"$LAVORO/esistenti-prima"
  fi
done <"$LAVORO/percorsi"

installato=1
dpkg -i "$deb" >"$LAVORO/dpkg.log" 2>&1 || true
DEBIAN_FRONTEND=noninteractive apt-get install -f -y -qq >>"$LAVORO/dpkg.log" 2>&1 ||
  { cat "$LAVORO/dpkg.log" >&2; fallisci "apt-get install -f"; }
[ "$(dpkg-query -W -f='${Status}' ormeggio)" = "install ok installed" ] ||
  { cat "$LAVORO/dpkg.log" >&2; fallisci "pacchetto non installato"; }

# --- Il programma installato, dai modi a riga di comando.
mkdir -p "$LAVORO/casa"
uscita=$(/usr/bin/ormeggio --version)
[ "$uscita" = "Ormeggio $VERSIONE" ] || fallisci "--version: '$uscita'"
. tests/fixtures/portachiavi.sh
avvia_portachiavi "$LAVORO/portachiavi"
bus=$DBUS_SESSION_BUS_PID
uscita=$(HOME="$LAVORO/casa" /usr/bin/ormeggio --selftest-keyring 2>&1) ||
  fallisci "--selftest-keyring: $uscita"
[[ $uscita == "selftest-keyring: OK (backend "*")" ]] || fallisci "--selftest-keyring: '$uscita'"

# --- I file per il desktop e il manuale, come installati.
desktop=/usr/share/applications/ormeggio.desktop
desktop-file-validate "$desktop" || fallisci "desktop-file-validate"
appstreamcli validate --no-net /usr/share/metainfo/*ormeggio*.metainfo.xml ||
  fallisci "appstreamcli validate"
for lingua in en it; do
  pagina=$(man -L "$lingua" -w ormeggio)
  case $lingua in en) attesa=/usr/share/man/man1/ormeggio.1.gz ;; *) attesa=/usr/share/man/$lingua/man1/ormeggio.1.gz ;; esac
  [ "$pagina" = "$attesa" ] || fallisci "man -L $lingua trova '$pagina', non $attesa"
  avvisi=$(zcat "$pagina" | groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$avvisi" ] || fallisci "la pagina di manuale $pagina dà avvisi: $avvisi"
done
# L'icona della voce di menu c'è nel tema hicolor, disegnata e alle due misure.
nome_icona=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "/usr/share/icons/hicolor/scalable/apps/$nome_icona.svg" ] || fallisci "manca l'icona SVG '$nome_icona'"
for lato in 48 128; do
  misura=$(identify -format '%wx%h' "/usr/share/icons/hicolor/${lato}x${lato}/apps/$nome_icona.png" || true)
  [ "$misura" = "${lato}x${lato}" ] || fallisci "icona PNG da $lato pixel: '$misura'"
done

# --- La finestra del programma installato, su un X tutto suo.
. tests/fixtures/schermo.sh
avvia_schermo "$LAVORO" 1
mkdir -p "$LAVORO/bin"
# Al posto dell'apritore del desktop: annota che cosa gli si chiede di aprire.
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s/aperto"\n' "$LAVORO" >"$LAVORO/bin/xdg-open"
chmod 755 "$LAVORO/bin/xdg-open"
HOME="$LAVORO/casa" PATH="$LAVORO/bin:$PATH" /usr/bin/ormeggio >"$LAVORO/programma.log" 2>&1 &
programma=$!
PIDS+=("$programma")
finestra=""
for _ in $(seq 100); do
  finestra=$(xwininfo -name "Ormeggio v$VERSIONE" 2>/dev/null | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p' || true)
  [ -n "$finestra" ] && break
  sleep 0.1
done
[ -n "$finestra" ] || { cat "$LAVORO/programma.log" >&2; fallisci "nessuna finestra"; }
# Un giro di "send" di Tk: tornato, il programma ha finito di mostrare la finestra e
# il server X ha già le sue proprietà.
manda() {
  printf 'wm withdraw .\n%s\nexit\n' "$1" >"$LAVORO/comandi.tcl"
  timeout 20 wish8.6 "$LAVORO/comandi.tcl" || fallisci "send al programma: $1"
}
manda 'send ormeggio {update idletasks}'

classe_desktop=$(sed -n 's/^StartupWMClass=//p' "$desktop")
classe=$(xprop -id "$finestra" WM_CLASS)
[ "$classe" = "WM_CLASS(STRING) = \"ormeggio\", \"$classe_desktop\"" ] ||
  fallisci "classe della finestra: $classe, nella voce di menu: $classe_desktop"
icona=$(xprop -id "$finestra" _NET_WM_ICON)
for lato in 48 128; do
  grep -q "Icon ($lato x $lato)" <<<"$icona" || fallisci "la finestra non ha l'icona da $lato: ${icona:0:200}"
done

# Il menu Aiuto del programma installato apre il README installato; poi si chiude la
# finestra come fa il window manager.
manda 'send ormeggio {.menu.aiuto invoke 0}'
manda 'send ormeggio {after idle {eval [wm protocol . WM_DELETE_WINDOW]}}'
[ "$(cat "$LAVORO/aperto" 2>/dev/null)" = /usr/share/doc/ormeggio/README.md ] ||
  fallisci "l'aiuto apre '$(cat "$LAVORO/aperto" 2>/dev/null)'"
cmp /usr/share/doc/ormeggio/README.md README.md || fallisci "README installato diverso"
# Finito, il figlio resta "Z" finché non lo si aspetta.
finito() { case $(ps -o stat= -p "$programma" || true) in Z* | "") return 0 ;; esac; return 1; }
for _ in $(seq 100); do
  finito && break
  sleep 0.1
done
finito || fallisci "il programma non si chiude"
stato=0
wait "$programma" || stato=$?
[ "$stato" = 0 ] || { cat "$LAVORO/programma.log" >&2; fallisci "il programma è uscito con $stato"; }

# --- Tolto il pacchetto, non ne resta niente e quel che c'era prima c'è ancora.
dpkg -L ormeggio >"$LAVORO/elenco"
dpkg --purge ormeggio >>"$LAVORO/dpkg.log" 2>&1 || { cat "$LAVORO/dpkg.log" >&2; fallisci "dpkg --purge"; }
installato=0
[ -z "$(dpkg-query -W -f='${Status}' ormeggio 2>/dev/null | grep -v '^unknown ok not-installed$' || true)" ] ||
  fallisci "il pacchetto è ancora noto a dpkg: $(dpkg-query -W -f='${Status}' ormeggio)"
rimasti=()
while read -r p; do
  if grep -qxF "$p" "$LAVORO/esistenti-prima"; then
    [ -e "$p" ] || fallisci "$p c'era prima e non c'è più"
  elif [ -e "$p" ] || [ -L "$p" ]; then
    rimasti+=("$p")
  fi
done <"$LAVORO/elenco"
[ ${#rimasti[@]} -eq 0 ] || fallisci "restano: ${rimasti[*]}"
echo "pacchetto ormeggio $VERSIONE: costruito, installato, provato, rimosso"
