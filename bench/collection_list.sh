# Sourced by the collection benchmarks: collection_list DATA WORK writes
# WORK/list.txt, every image of every set DATA/*/list.txt, and links DATA as
# WORK/data, since a list names its images relative to its own folder.
collection_list() {
  local data=$1 work=$2 list set name
  ln -s "$data" "$work/data"
  for list in "$data"/*/list.txt; do
    set=$(basename "$(dirname "$list")")
    for name in $(cat "$list"); do echo "data/$set/$name"; done
  done >"$work/list.txt"
}
